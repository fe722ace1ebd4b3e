// The component XML reader and copier, and the two documents with values that need escaping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"
#include "report/report.h"
#include "report/xml.h"
#include "session/session.h"

namespace {

// A stream holding `text`, closed on destruction.
class Stream {
 public:
  explicit Stream(const std::string& text = "") : f_(std::tmpfile()) {
    std::fwrite(text.data(), 1, text.size(), f_);
    std::rewind(f_);
  }
  ~Stream() { std::fclose(f_); }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  FILE* get() const { return f_; }
  std::string contents() const {
    std::fflush(f_);
    std::rewind(f_);
    std::string out;
    char buf[512];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }

 private:
  FILE* f_;
};

struct ValueCase {
  const char* text;
  const char* value;  // nullptr: 18
};

const ValueCase kValues[] = {
    {"<version value=\"1.28\" />\n", "1.28"},
    {"   <version  value = \"1.28\" build=\"7\"/>\n", "1.28"},
    {"\t<version value=\"1.28-2\">\n", "1.28-2"},
    {"<version value=\"1.28rc\"/>\n", "1.28"},
    {"<version>1.28</version>\n", nullptr},
    {"<version value=\"\"/>\n", nullptr},
    {"<version value=\"v1.28\"/>\n", nullptr},
    {"x <version value=\"1.28\"/>\n", nullptr},
    {"<versions value=\"1.28\"/>\n", nullptr},
    {"<revision value=\"1.28\"/>\n<version value=\"2.04\"/>\n<version value=\"3\"/>\n", "2.04"},
    {"", nullptr},
};

TEST(ReadXmlValue, FirstMatchingLine) {
  for (const ValueCase& c : kValues) {
    Stream s(c.text);
    std::fgetc(s.get());  // the reader rewinds first
    char value[256] = "untouched";
    int rc = read_xml_value(s.get(), "[0123456789.-]", "version", value);
    if (c.value == nullptr) {
      EXPECT_EQ(rc, 18) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_STREQ(value, c.value) << c.text;
    }
  }
  char value[256];
  EXPECT_EQ(read_xml_value(nullptr, "[0123456789.-]", "version", value), 18);
}

TEST(ReadXmlValue, PieceStartingWithTheElement) {
  // 254 characters fill the first piece exactly; the element then begins the next one.
  Stream s(std::string(254, 'x') + "<version value=\"1.5\"/>\n");
  char value[256] = "";
  EXPECT_EQ(read_xml_value(s.get(), "[0123456789.-]", "version", value), 0);
  EXPECT_STREQ(value, "1.5");
}

const char* const kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<zet_rom_discovery version=\"1.0.0.0\">\n";
const char* const kFixed =
    "<name value=\"Online ROM Flash Component for Linux - KV Integrated Starkeep 3\"/>\n"
    "<alt_name value=\"KV Integrated Starkeep 3\"/>\n"
    "   <type value=\"management-processor\" />\n"
    "   <firmware_id value=\"ZET103C\"/>\n"
    "   <duration value=\"120\" />\n"
    "   <devices>\n";
const char* const kTail = "   </devices>\n</zet_rom_discovery>\n";

TEST(DeviceQuery, CopiesTheComponentElementsAndTheDevice) {
  Stream component(
      "<?xml version=\"1.0\"?>\n"
      "<pkg>\n"
      "  <version value=\"1.28\" />\n"
      "  <other value=\"dropped\"/>\n"
      "  <filename>\n"
      "     mpx3.bin\n"
      "  </filename>\n"
      "<revision value=\"B\"/><version value=\"9\"/>\n"
      "</pkg>\n");
  Stream out;
  std::snprintf(current_version, sizeof current_version, "%s", " 1.20");
  std::snprintf(serial_number, sizeof serial_number, "%s", "S<1>&\"2\"");
  std::snprintf(flash_action, sizeof flash_action, "%s", "upgrade");
  EXPECT_EQ(write_device_query(component.get(), out.get()), 0);
  EXPECT_EQ(out.contents(),
            std::string(kHead) +
                "  <version value=\"1.28\" />\n"
                "  <filename>\n"
                "     mpx3.bin\n"
                "  </filename>\n"
                // a line that starts two of the elements is copied for each
                "<revision value=\"B\"/><version value=\"9\"/>\n"
                "<revision value=\"B\"/><version value=\"9\"/>\n" +
                kFixed +
                "      <device id=\"MPX 3:S&lt;1&gt;&amp;&quot;2&quot;\">\n"
                "         <product_id value=\"0x3307103C\" />\n"
                "         <installed_version value=\" 1.20\" />\n"
                "         <action value=\"upgrade\" />\n"
                "         <shared value=\"no\" />\n"
                "      </device>\n" +
                kTail);
  EXPECT_EQ(harness::xml_lint(out.contents()), "");
  init_session_texts();
}

TEST(DeviceQuery, UnclosedElementCopiedToTheEnd) {
  Stream component("<filename>\nlast line without its end");
  Stream out;
  init_session_texts();
  write_device_query(component.get(), out.get());
  EXPECT_EQ(out.contents(), std::string(kHead) + "<filename>\nlast line without its end" + kFixed + kTail);
}

TEST(FlashResults, SuccessAndErrorRecords) {
  init_session_texts();
  Stream ok;
  write_flash_results(ok.get(), "success", "");
  EXPECT_EQ(ok.contents(),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<zet_rom_flash_results version=\"1.0.0.0\">\n"
            "   <flash_results>\n"
            "      <device id=\"MPX 3:[UNKNOWN]\">\n"
            "         <result value=\"success\" />\n"
            "      </device>\n"
            "   </flash_results>\n"
            "</zet_rom_flash_results>\n");

  // Every error text, with a detail full of markup and bytes XML cannot carry, stays well-formed.
  set_error_detail("%s", "/tmp/a&b/<c>/\"d\"/'e'\n\x01\xff/\xc3\xa9");
  Stream errors;
  for (int code = 0; code <= kErrorCount + 2; ++code) write_flash_error(errors.get(), code);
  EXPECT_EQ(harness::xml_lint(errors.contents()), "");
  EXPECT_EQ(harness::xml_documents(errors.contents()).size(), static_cast<size_t>(kErrorCount + 3));
  EXPECT_NE(errors.contents().find("[/tmp/a&amp;b/&lt;c&gt;/&quot;d&quot;/&apos;e&apos;&#10;?" "?/\xc3\xa9]"),
            std::string::npos);
  error_detail[0] = '\0';
}

TEST(FlashResults, MessageCutTo263Characters) {
  set_error_detail("%s", std::string(255, 'd').c_str());
  Stream out;
  write_flash_error(out.get(), 15);
  std::string text = out.contents();
  size_t start = text.find("<message value=\"") + 16;
  size_t end = text.find("\" />", start);
  std::string message = std::string(error_messages[15]) + " [" + std::string(255, 'd') + "]";
  EXPECT_EQ(text.substr(start, end - start), message.substr(0, 263));
  error_detail[0] = '\0';
}

}  // namespace
