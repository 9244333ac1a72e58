#include "RavennaDeviceConfig.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <string>

using namespace Keystrand;

namespace {

// What a device of each model announces, and what the plug-in then knows of
// it; listed in the order in which ties between models fall.
struct AnnouncedModel {
  const char* type;
  int number;
  const char* manufacturer;
  const char* description;
  const char* logName;
  const char* product;
  const char* company;
  unsigned int maxInterfaceSize;
};

const AnnouncedModel kModels[] = {
    {"Keystrand ZANDREL.16", 1, "Keystrand Technologies", "Proxy for Keystrand ZANDREL.16",
     "Zandrel16Proxy.log", "ZANDREL.16", "Keystrand Technologies", 256},
    {"Keystrand TOVRIK.NET", 2, "Keystrand Technologies", "Proxy for Keystrand TOVRIK.NET",
     "TovrikNetProxy.log", "TOVRIK.NET", "Keystrand Technologies", 8},
    {"Hollbeck JX4", 3, "Keystrand Technologies", "Proxy for the Holl Beck PELLIMOR JX4",
     "PellimorJX4Proxy.log", "AES67 Interface", "Hollbeck", 256},
    {"Keystrand SELVANE-CADDOW-IO", 4, "Keystrand Technologies", "Proxy for Keystrand CADDOW.IO",
     "CADDOW_IO_Proxy.log", "SELVANE CADDOW.IO", "Keystrand Technologies", 128},
    {"Keystrand OSTREVI-RAV", 5, "Keystrand Technologies", "Proxy for Keystrand OSTREVI.RAV",
     "OSTREVI_RAV_Proxy.log", "OSTREVI.RAV", "Keystrand Technologies", 64},
    {"Keystrand YARROWIN", 7, "Keystrand Technologies", "Proxy for Keystrand YARROWIN",
     "YARROWIN_Proxy.log", "YARROWIN", "Keystrand Technologies", 128},
    {"Keystrand Vessmar Ravenna", 8, "Keystrand Technologies", "Proxy for Dunmere Vessmar Ravenna",
     "Vessmar_Ravenna_Proxy.log", "Vessmar Ravenna", "Keystrand Technologies", 128},
    {"ILDRIC NIVARO", 6, "ILDRIC", "Proxy for ILDRIC NIVARO", "NIVARO_IO_Proxy.log", "NIVARO",
     "ILDRIC", 128},
    {"Hollbeck-WBX", 9, "Keystrand Technologies", "Proxy for the Hollbeck WBX", "WBXProxy.log",
     "WBX AES67 Interface", "Hollbeck", 64},
};

void expectModel(const RavennaDeviceConfigPtr& config, const AnnouncedModel& expected) {
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->getRavennaDeviceType(), expected.number);
  EXPECT_EQ(config->getManufacturer(), expected.manufacturer);
  EXPECT_EQ(config->getDescription(), expected.description);
  EXPECT_EQ(config->getPluginLogName(), expected.logName);
  EXPECT_EQ(config->getProductName(), expected.product);
  EXPECT_EQ(config->getCompanyName(), expected.company);
  EXPECT_EQ(config->getMaxInterfaceSize(), expected.maxInterfaceSize);
}

}  // namespace

TEST(Catalogue, EachModelIsServedUnderItsAnnouncedType) {
  std::set<RavennaDeviceConfigPtr> served;
  for (const auto& model : kModels) {
    SCOPED_TRACE(model.type);
    const auto config = getDeviceConfigurationType(model.type);
    expectModel(config, model);
    served.insert(config);
  }
  EXPECT_EQ(served.size(), std::size(kModels)) << "every model is a model of its own";
}

TEST(Catalogue, ATypeNamingTwoModelsGetsTheEarlierOne) {
  for (std::size_t first = 0; first < std::size(kModels); ++first) {
    for (std::size_t later = first + 1; later < std::size(kModels); ++later) {
      for (const std::string& type :
           {std::string(kModels[first].type) + " " + kModels[later].type,
            std::string(kModels[later].type) + " " + kModels[first].type}) {
        SCOPED_TRACE(type);
        EXPECT_EQ(getDeviceConfigurationType(type)->getRavennaDeviceType(), kModels[first].number);
      }
    }
  }
}

TEST(Catalogue, MatchesAnnouncedTypesByCatalogueOrder) {
  struct Case {
    const char* type;
    std::size_t position;  // 1-based
  };
  const Case cases[] = {
      {"Keystrand ZANDREL.16", 1},
      {"Keystrand GENERIC", 2},
      {"Keystrand OSTREVI-RAV Keystrand GENERIC", 2},  // the secondary text of position 2 wins
      {"Keystrand GENERIC Keystrand SELVANE-CADDOW-IO", 2},
      {"Keystrand YARROWIN (Keystrand GENERIC)", 2},
      {"Keystrand GENERIC/Keystrand Vessmar Ravenna", 2},
      {"Keystrand GENERIC Keystrand ZANDREL.16", 1},
      {"Keystrand OSTREVI-RAV", 5},
      {"Hollbeck-WBX", 9},
      {"Hollbeck JX4", 3},
      {"Keystrand SELVANE-CADDOW-IO", 4},
      {"Keystrand YARROWIN", 6},
      {"Keystrand Vessmar Ravenna", 7},
      {"ILDRIC NIVARO", 8},
      {"Keystrand TOVRIK.NET", 2},
      {"_ravenna Keystrand ZANDREL.16 rev.B", 1},  // part of a longer type
      {"xILDRIC NIVAROx", 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    const auto config = getDeviceConfigurationType(c.type);
    EXPECT_EQ(config, configList[c.position - 1]);
  }
  EXPECT_EQ(getDeviceConfigurationType("Hollbeck JX4")->getProductName(), "AES67 Interface");
  EXPECT_EQ(getDeviceConfigurationType("Keystrand GENERIC")->getMaxInterfaceSize(), 8u);
}

TEST(Catalogue, UnknownTypesMatchNothing) {
  for (const char* type :
       {"keystrand zandrel.16", "", "Keystrand", "Hollbeck", "Keystrand generic", "ILDRIC"}) {
    SCOPED_TRACE(type);
    try {
      getDeviceConfigurationType(type);
      ADD_FAILURE() << "matched";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "No matching configuration found");
    }
  }
}

TEST(Catalogue, CurrentModelStartsEmpty) { EXPECT_EQ(g_deviceConfig, nullptr); }
