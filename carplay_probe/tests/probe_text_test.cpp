/*
 * Checks four text helpers of the probe: USB class names, transfer type names, the one-line form
 * of an XML answer, and the list of rejected parameter ids. Each test feeds literal input to one
 * helper and compares the returned text, so the tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "probe_text.h"

namespace {

// A triple without a name must give an empty string, not null. FF/FE needs protocol 2, while FF/F0
// is "iAP" with protocol 0 and 1 alike.
TEST(ProbeText, ClassNames) {
  struct Row {
    uint8_t c, s, p;
    const char* name;
  } rows[] = {
      {0x01, 0x02, 0x00, "audio"},          {0x02, 0x0D, 0x00, "CDC NCM control"},
      {0x02, 0x02, 0x01, ""},               {0x03, 0x00, 0x00, "HID"},
      {0x06, 0x01, 0x01, "PTP (still image)"}, {0x0A, 0x00, 0x01, "CDC data"},
      {0xFF, 0xFE, 0x02, "Apple USB multiplexor"}, {0xFF, 0xFE, 0x01, ""},
      {0xFF, 0xFD, 0x01, "Apple USB Ethernet"}, {0xFF, 0xFD, 0x02, ""},
      {0xFF, 0xF0, 0x01, "iAP"},            {0xFF, 0xF0, 0x00, "iAP"},
      {0x08, 0x06, 0x50, ""},
  };
  for (const Row& r : rows) EXPECT_STREQ(probe_class_name(r.c, r.s, r.p), r.name) << int(r.c) << "/" << int(r.s);
}

TEST(ProbeText, TransferTypes) {
  EXPECT_STREQ(probe_transfer_type(0x00), "ctl");
  EXPECT_STREQ(probe_transfer_type(0x01), "iso");
  EXPECT_STREQ(probe_transfer_type(0x02), "bulk");
  // Only the low two bits choose the name: 0x83 & 3 is 3.
  EXPECT_STREQ(probe_transfer_type(0x83), "int");
}

TEST(ProbeText, AnswerFromDictWithoutTabsAndLineEnds) {
  EXPECT_EQ(probe_answer_text("<?xml?>\n<plist>\n<dict>\n\t<key>A</key>\r\n</dict>\n</plist>\n"),
            "<dict><key>A</key></dict></plist>");
  EXPECT_EQ(probe_answer_text("<plist><array/></plist>"), "");
  EXPECT_EQ(probe_answer_text(""), "");
  EXPECT_EQ(probe_answer_text(nullptr), "");
}

TEST(ProbeText, AnswerCutAt699Characters) {
  // 699 characters besides the tabs and newlines: whole; one more: the first 699 and " ...".
  std::string body = "<dict>" + std::string(693, 'x');
  // 6 + 693 = 699 characters; the tabs and line ends put between them must not count towards the
  // limit.
  std::string spaced = "\t\n" + body.substr(0, 300) + "\t\r\n" + body.substr(300);
  EXPECT_EQ(probe_answer_text(spaced.c_str()), body);
  std::string longer = spaced + "\ty";
  EXPECT_EQ(probe_answer_text(longer.c_str()), body + " ...");
}

// The length includes its own four header bytes. In the first row, length 6 and id 6 leave two
// bytes to skip, then length 4 and id 7 follow.
TEST(ProbeText, RejectedParameterIds) {
  struct Row {
    std::vector<uint8_t> params;
    const char* ids;
  } rows[] = {
      {{0x00, 0x06, 0x00, 0x06, 0x50, 0x00, 0x00, 0x04, 0x00, 0x07}, " 6 7"},
      {{0x00, 0x02, 0x00, 0x1E, 0x00, 0x04, 0x00, 0x07}, " 30"},         // a length below 4 ends the walk
      {{0x00, 0x40, 0x00, 0x10, 0x00, 0x04, 0x00, 0x07}, " 16"},         // a length past the end too
      {{0x00, 0x04, 0x00, 0x01, 0x00, 0x04, 0x00}, " 1"},                // fewer than 4 bytes left
      {{}, ""},
  };
  for (const Row& r : rows) EXPECT_EQ(probe_rejected_ids(r.params.data(), r.params.size()), r.ids);
}

}  // namespace
