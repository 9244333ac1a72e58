#include "RavennaDeviceConfig.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Keystrand;

namespace {

struct ModelExpectation {
  int type;
  const char* manufacturer;
  const char* description;
  const char* logName;
  const char* primary;
  const char* secondary;
  const char* product;
  const char* company;
  unsigned int maxInterfaceSize;
};

const ModelExpectation kCatalogue[] = {
    {1, "Keystrand Technologies", "Proxy for Keystrand ZANDREL.16", "Zandrel16Proxy.log",
     "Keystrand ZANDREL.16", "", "ZANDREL.16", "Keystrand Technologies", 256},
    {2, "Keystrand Technologies", "Proxy for Keystrand TOVRIK.NET", "TovrikNetProxy.log",
     "Keystrand TOVRIK.NET", "Keystrand GENERIC", "TOVRIK.NET", "Keystrand Technologies", 8},
    {3, "Keystrand Technologies", "Proxy for the Holl Beck PELLIMOR JX4", "PellimorJX4Proxy.log",
     "Hollbeck JX4", "", "AES67 Interface", "Hollbeck", 256},
    {4, "Keystrand Technologies", "Proxy for Keystrand CADDOW.IO", "CADDOW_IO_Proxy.log",
     "Keystrand SELVANE-CADDOW-IO", "Keystrand GENERIC", "SELVANE CADDOW.IO",
     "Keystrand Technologies", 128},
    {5, "Keystrand Technologies", "Proxy for Keystrand OSTREVI.RAV", "OSTREVI_RAV_Proxy.log",
     "Keystrand OSTREVI-RAV", "Keystrand GENERIC", "OSTREVI.RAV", "Keystrand Technologies", 64},
    {7, "Keystrand Technologies", "Proxy for Keystrand YARROWIN", "YARROWIN_Proxy.log",
     "Keystrand YARROWIN", "Keystrand GENERIC", "YARROWIN", "Keystrand Technologies", 128},
    {8, "Keystrand Technologies", "Proxy for Dunmere Vessmar Ravenna", "Vessmar_Ravenna_Proxy.log",
     "Keystrand Vessmar Ravenna", "Keystrand GENERIC", "Vessmar Ravenna", "Keystrand Technologies",
     128},
    {6, "ILDRIC", "Proxy for ILDRIC NIVARO", "NIVARO_IO_Proxy.log", "ILDRIC NIVARO", "", "NIVARO",
     "ILDRIC", 128},
    {9, "Keystrand Technologies", "Proxy for the Hollbeck WBX", "WBXProxy.log", "Hollbeck-WBX", "",
     "WBX AES67 Interface", "Hollbeck", 64},
};

}  // namespace

TEST(Catalogue, HoldsTheNineModelsInMatchOrder) {
  ASSERT_EQ(configList.size(), std::size(kCatalogue));
  for (std::size_t i = 0; i < configList.size(); ++i) {
    SCOPED_TRACE("position " + std::to_string(i + 1));
    const auto& config = *configList[i];
    const auto& expected = kCatalogue[i];
    EXPECT_EQ(config.getRavennaDeviceType(), expected.type);
    EXPECT_EQ(config.getManufacturer(), expected.manufacturer);
    EXPECT_EQ(config.getDescription(), expected.description);
    EXPECT_EQ(config.getPluginLogName(), expected.logName);
    EXPECT_EQ(config.getMDNSTypePrimary(), expected.primary);
    EXPECT_EQ(config.getMDNSTypeSecondary(), expected.secondary);
    EXPECT_EQ(config.getProductName(), expected.product);
    EXPECT_EQ(config.getCompanyName(), expected.company);
    EXPECT_EQ(config.getMaxInterfaceSize(), expected.maxInterfaceSize);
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
