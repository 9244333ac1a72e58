// Lookups, conversions, percent-coding and paths of the parameter protocol.
#include "RavennaDeviceConfiguration.h"
#include "access_test_support.h"

#include <gtest/gtest.h>

#include <limits>

using namespace Keystrand;
using Conf = RavennaDeviceConfiguration;

TEST(UriText, EncodesEveryByteButUnreservedOnes) {
  const std::pair<std::string, std::string> cases[] = {
      {"A_b~.-", "A%5Fb~.-"},
      {"a b", "a%20b"},
      {"", ""},
      {"Az09", "Az09"},
      {"100%", "100%25"},
      {"\xc3\xa9", "%C3%A9"},
      {"a+b/c", "a%2Bb%2Fc"},
      {std::string("\0\n", 2), "%00%0A"},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(plain);
    EXPECT_EQ(Conf::uriTextEncode(plain), encoded);
  }
}

TEST(UriText, DecodesLeniently) {
  const std::pair<std::string, std::string> cases[] = {
      {"100%", "100%"},   {"%4", "%4"},   {"%4a+x", "J x"},       {"My%20Device", "My Device"},
      {"%zz%41", "%zzA"}, {"%%41", "%A"}, {"%C3%a9", "\xc3\xa9"}, {"", ""},
      {"a+b+", "a b "},   {"%2B", "+"},
  };
  for (const auto& [encoded, plain] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(Conf::uriTextDecode(encoded), plain);
  }
}

TEST(UriText, DecodingUndoesEncoding) {
  std::string all;
  for (int c = 0; c < 256; ++c) all += static_cast<char>(c);
  EXPECT_EQ(Conf::uriTextDecode(Conf::uriTextEncode(all)), all);
}

TEST(Lookups, StringValueOrFallbackWithWarning) {
  orv::testing::LogFile log;
  const ParameterMap parameters{{"A", "x"}, {"EMPTY", ""}};
  EXPECT_EQ(Conf::getStringValue(parameters, "A", "f"), "x");
  EXPECT_EQ(Conf::getStringValue(parameters, "EMPTY", "f"), "");
  EXPECT_EQ(Conf::getStringValue(parameters, "B", "f"), "f");
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"WARNING: Can't find configuration value for parameter: B"});
}

TEST(Lookups, SignedNumbers) {
  struct Case {
    const char* value;
    int expected;
    bool warns;
  };
  const Case cases[] = {
      {"12abc", 12, false},
      {"  -7", -7, false},
      {"+5", 5, false},
      {"abc", 99, true},
      {"4294967295", 99, true},
      {"2147483647", 2147483647, false},
      {"-2147483648", std::numeric_limits<int>::min(), false},
      {"", 99, true},
      {"0x10", 0, false},
      {"3.9", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    orv::testing::LogFile log;
    EXPECT_EQ(Conf::getNumberValue({{"N", c.value}}, "N", 99), c.expected);
    const auto messages = log.messages();
    if (c.warns) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].rfind("WARNING: Caught '", 0), 0u);
      EXPECT_NE(messages[0].find("' while trying to conver configuration value '" +
                                 std::string(c.value) + "' of parameter 'N'"),
                std::string::npos);
    } else {
      EXPECT_TRUE(messages.empty());
    }
  }
  orv::testing::LogFile log;
  EXPECT_EQ(Conf::getNumberValue({}, "M", -3), -3);
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"WARNING: Can't find configuration value for parameter: M"});
}

TEST(Lookups, UnsignedNumbers) {
  struct Case {
    const char* value;
    unsigned int expected;
    bool warns;
  };
  const Case cases[] = {
      {"4294967295", 4294967295u, false},
      {"4294967296", 0u, false},   // low 32 bits
      {"-1", 4294967295u, false},  // negated modulo 2^64
      {"18446744073709551615", 4294967295u, false},
      {"18446744073709551616", 7u, true},  // does not fit 64 bits
      {"12abc", 12u, false},
      {"abc", 7u, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    orv::testing::LogFile log;
    EXPECT_EQ(Conf::getUnsigned32BitNumberValue({{"U", c.value}}, "U", 7), c.expected);
    const auto messages = log.messages();
    ASSERT_EQ(messages.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_NE(messages[0].find("' while trying to convert configuration value '" +
                                 std::string(c.value) + "' of parameter 'U'"),
                std::string::npos);
    }
  }
  EXPECT_EQ(Conf::getUnsigned64BitNumberValue({{"U", "4294967296"}}, "U", 0), 4294967296ull);
}

TEST(Lookups, TextConversionsWithFallback) {
  orv::testing::LogFile log;
  EXPECT_EQ(Conf::strToUnsignedIntWithFallback("268435456", 0), 268435456u);
  EXPECT_EQ(Conf::strToUnsignedIntWithFallback("x1", 5), 5u);
  EXPECT_EQ(Conf::strToIntWithFallback("-12", 0), -12);
  EXPECT_EQ(Conf::strToIntWithFallback("", 4), 4);
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].rfind("ERROR: failed to convert string: 'x1' to a uint number: ", 0), 0u);
  EXPECT_EQ(messages[1].rfind("ERROR: failed to convert string: '' to a int number: ", 0), 0u);
}

TEST(Conversions, Codecs) {
  orv::testing::LogFile log;
  const std::pair<int, const char*> formats[] = {{0, "L16"}, {1, "L24"}, {2, "L32"}, {3, "AM824"}};
  for (const auto& [format, codec] : formats) {
    EXPECT_EQ(Conf::streamFormatToCodecString(format), codec);
    EXPECT_EQ(Conf::codecStringToStreamFormat(codec), format);
  }
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(Conf::codecStringToStreamFormat(" am824"), 3);
  EXPECT_EQ(Conf::codecStringToStreamFormat("l24 "), 1);
  EXPECT_EQ(Conf::streamFormatToCodecString(7), "L24");
  EXPECT_EQ(Conf::streamFormatToCodecString(-1), "L24");
  EXPECT_EQ(Conf::codecStringToStreamFormat(" opus"), 1);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"ERROR: unexpected stream format value: '7'",
                                      "ERROR: unexpected stream format value: '-1'",
                                      "ERROR: unexpected stream codec value: ' opus'"}));
}

TEST(Conversions, SampleRateBits) {
  orv::testing::LogFile log;
  const int rates[] = {44100, 48000, 88200, 96000, 176400, 192000};
  for (int code = 0; code < 6; ++code)
    EXPECT_EQ(Conf::statusSampleRateBitsToSampleRate(code >> 2 & 1, code >> 1 & 1, code & 1),
              rates[code]);
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(Conf::statusSampleRateBitsToSampleRate(1, 1, 0), 44100);
  EXPECT_EQ(Conf::statusSampleRateBitsToSampleRate(1, 1, 1), 44100);
  EXPECT_EQ(Conf::statusSampleRateBitsToSampleRate(0, 2, 0), 44100);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"ERROR: unexpected sample rate bit values: '1,1,0'",
                                      "ERROR: unexpected sample rate bit values: '1,1,1'",
                                      "ERROR: unexpected sample rate bit values: '0,2,0'"}));
}

TEST(Conversions, InterfaceSizeAndMadiChannels) {
  orv::testing::LogFile log;
  EXPECT_EQ(Conf::statusInterfaceSizeBitsToInterfaceSize(0, 0), 64);
  EXPECT_EQ(Conf::statusInterfaceSizeBitsToInterfaceSize(0, 1), 128);
  EXPECT_EQ(Conf::statusInterfaceSizeBitsToInterfaceSize(1, 0), 256);
  EXPECT_EQ(Conf::statusInterfaceSizeBitsToInterfaceSize(1, 1), 256);
  EXPECT_EQ(Conf::madiChannelValueToChannelCount(0), 64);
  EXPECT_EQ(Conf::madiChannelValueToChannelCount(1), 56);
  EXPECT_EQ(Conf::madiChannelValueToChannelCount(2), 64);
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"ERROR: unexpected interface size bit values: '1,1'",
                                      "ERROR: unexpected MADI channel count value: '2'"}));
}

TEST(Conversions, NetmaskByAddressClass) {
  orv::testing::LogFile log;
  const std::pair<const char*, const char*> cases[] = {
      {"10.1.2.3", "255.0.0.0"},
      {"0.0.0.0", "255.0.0.0"},
      {"127.255.255.255", "255.0.0.0"},
      {"128.0.0.1", "255.255.0.0"},
      {"172.16.0.1", "255.255.0.0"},
      {"191.1.1.1", "255.255.0.0"},
      {"192.168.1.20", "255.255.255.0"},
      {"223.0.0.1", "255.255.255.0"},
      {"224.0.0.1", "255.255.255.255"},
      {"239.1.1.1", "255.255.255.255"},
      {"255.255.255.255", "255.255.255.255"},
  };
  for (const auto& [ip, mask] : cases) EXPECT_EQ(Conf::resolveNetworkSubMaskFromIp(ip), mask) << ip;
  EXPECT_TRUE(log.messages().empty());
  EXPECT_EQ(Conf::resolveNetworkSubMaskFromIp("device.local"), "");
  const auto messages = log.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].rfind("ERROR: failed to get subnet mask for IP: device.local - ", 0), 0u);
}

TEST(Paths, JsonPathTexts) {
  EXPECT_EQ(devicePath(7), "$.Devices[?(@.Id==7)]");
  EXPECT_EQ(streamerPath(7, 0), "$.Devices[?(@.Id==7)].Streamers[?(@.Id==0)]");
  EXPECT_EQ(receiverPath(4294967295u, 31), "$.Devices[?(@.Id==4294967295)].Receivers[?(@.Id==31)]");
  EXPECT_EQ(connectionPath(3), "$.Connections[?(@.Id==3)]");
  EXPECT_EQ(IOGroupPath(2, 0), "$.Devices[?(@.Id==2)].IOGroups[?(@.Id==0)]");
}
