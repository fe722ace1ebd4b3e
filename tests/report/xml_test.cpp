// The component XML reader and copier, and the two documents with values that need escaping.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "harness.h"
#include "report/console.h"
#include "report/report.h"
#include "report/xml.h"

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
    FixedText<255> value;
    value.set("untouched");
    int rc = read_xml_value(s.get(), "[0123456789.-]", "version", value);
    if (c.value == nullptr) {
      EXPECT_EQ(rc, 18) << c.text;
    } else {
      EXPECT_EQ(rc, 0) << c.text;
      EXPECT_STREQ(value.c_str(), c.value) << c.text;
    }
  }
  FixedText<255> value;
  EXPECT_EQ(read_xml_value(nullptr, "[0123456789.-]", "version", value), 18);
}

TEST(ReadXmlValue, PieceStartingWithTheElement) {
  // 254 characters fill the first piece exactly; the element then begins the next one.
  Stream s(std::string(254, 'x') + "<version value=\"1.5\"/>\n");
  FixedText<255> value;
  EXPECT_EQ(read_xml_value(s.get(), "[0123456789.-]", "version", value), 0);
  EXPECT_STREQ(value.c_str(), "1.5");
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
  Console console;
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
  ErrorDetail detail;
  EXPECT_EQ(
      write_device_query(console, component.get(), out.get(), DeviceTexts{"S<1>&\"2\"", " 1.20", "upgrade"}, detail),
      0);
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
}

// A copied element that would not parse is refused before anything is written: the document
// either parses or is not there.
TEST(DeviceQuery, ElementsThatWouldNotParseAreRefused) {
  Console console;
  struct Refused {
    const char* component;
    const char* detail;
  };
  const Refused kRefused[] = {
      {"<filename>\nlast line without its end", "filename: not well-formed XML"},
      {"<filename value=\"a&b.bin\"/>\n", "filename: not well-formed XML"},
      {"<revision>R&D</revision>\n", "revision: not well-formed XML"},
      {"<filename value=\"caf\xe9.bin\"/>\n", "filename: not well-formed XML"},
      {"<version value=\"1.28\"/>\n<pkg><revision value=\"A\"/>\n</pkg>\n", "revision: not well-formed XML"},
      // an element that never closes is not copied to the end of a file of any length
      {"<filename>\n", "filename: not well-formed XML"},
  };
  for (const Refused& c : kRefused) {
    std::string text = c.component;
    if (text == "<filename>\n") text += std::string(2u << 20, 'x');
    Stream component(text);
    Stream out;
    ErrorDetail detail;
    EXPECT_EQ(write_device_query(console, component.get(), out.get(), DeviceTexts{"[UNKNOWN]", "", ""}, detail), 18)
        << c.component;
    EXPECT_EQ(out.contents(), "") << c.component;
    EXPECT_STREQ(detail.c_str(), c.detail) << c.component;
  }
}

struct ContentCase {
  const char* text;
  bool accepted;
};

// What passes must parse as the content of an element; what XML forbids is refused, and so are a
// few things XML allows but the copy has no use for.
const ContentCase kContent[] = {
    {"", true},
    {"  <version value=\"1.28\" />\n", true},
    {"<filename>\n  mpx3 &amp; co &#233; &#x10FFFF; caf\xc3\xa9\n</filename>\n", true},
    {"<a x='1' y = \"&lt;2&gt;\"><b/><!-- note - here --></a>", true},
    {"<a>\t\r\n</a >", true},
    {"<a>x</a>]]", true},
    {"<a>&b;</a>", false},             // entity never declared
    {"<a>&amp</a>", false},            // reference without its end
    {"<a>&#0;</a>", false},            // character XML does not allow
    {"<a>&#1;</a>", false},            // nor any control character below the blank ...
    {"<a>&#x1F;</a>", false},
    {"<a>&#x1f;</a>", false},
    {"<a x=\"&#8;\"/>", false},
    {"<a>&#9;&#xA;&#13;&#x20;</a>", true},  // ... but tab, line feed and carriage return
    {"<a>&#xD800;</a>", false},
    {"<a>&#x110000;</a>", false},
    {"<a>&#;</a>", false},
    {"<a>&#99999999999999999999;</a>", false},
    {"<a>1 < 2</a>", false},
    {"<a>]]></a>", false},
    {"<a x=1/>", false},               // unquoted attribute
    {"<a x=\"1\"y=\"2\"/>", false},    // no space between attributes
    {"<a x=\"1\" x=\"2\"/>", false},   // attribute given twice
    {"<a x=\"<\"/>", false},
    {"<a x=\"1/>", false},             // value never closed
    {"<a><b></a></b>", false},
    {"<a>", false},
    {"</a>", false},
    {"<1a/>", false},
    {"<a\x01/>", false},
    {"<a>\x01</a>", false},
    {"<a>\x7f</a>", true},
    {"<a>\xef\xbf\xbe</a>", false},   // U+FFFE
    {"<a>\xc3</a>", false},
    {"<!-- a -- b -->", false},
    {"<!-- a --->", false},
    {"<!-- never closed", false},
    {"<![CDATA[x]]>", false},
    {"<?pi x?>", false},
    {"<x:a/>", false},                 // prefix that needs a declaration
};

TEST(DeviceQuery, WellFormedContent) {
  for (const ContentCase& c : kContent) {
    EXPECT_EQ(well_formed_content(c.text), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(harness::xml_lint(std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>") + c.text + "</r>\n"),
                "")
          << c.text;
    }
  }
}

TEST(FlashResults, SuccessAndErrorRecords) {
  Console console;
  Stream ok;
  write_flash_results(console, ok.get(), "[UNKNOWN]", "success", "");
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
  const char* detail = "/tmp/a&b/<c>/\"d\"/'e'\n\x01\xff/\xc3\xa9";
  Stream errors;
  for (int code = 0; code <= kErrorCount + 2; ++code) write_flash_error(console, errors.get(), "[UNKNOWN]", code, detail);
  EXPECT_EQ(harness::xml_lint(errors.contents()), "");
  EXPECT_EQ(harness::xml_documents(errors.contents()).size(), static_cast<size_t>(kErrorCount + 3));
  EXPECT_NE(errors.contents().find("[/tmp/a&amp;b/&lt;c&gt;/&quot;d&quot;/&apos;e&apos;&#10;?" "?/\xc3\xa9]"),
            std::string::npos);
}

// Each byte of an ill-formed sequence becomes "?"; a well-formed one around it is kept.
TEST(FlashResults, IllFormedUtf8InValues) {
  Console console;
  struct Utf8Case {
    const char* value;
    const char* written;
  };
  const Utf8Case kUtf8[] = {
      {"a\xc0\x80z", "a??z"},                   // overlong NUL
      {"a\xc1\xbfz", "a??z"},                   // overlong
      {"a\xe0\x80\x80z", "a???z"},              // overlong three-byte form
      {"a\xed\xa0\x80z", "a???z"},              // surrogate
      {"a\xf0\x80\x80\x80z", "a????z"},         // overlong four-byte form
      {"a\xf4\x90\x80\x80z", "a????z"},         // above U+10FFFF
      {"a\xf5\x80\x80\x80z", "a????z"},         // no such lead byte
      {"a\xff\xfez", "a??z"},
      {"a\xef\xbf\xbfz", "a???z"},              // U+FFFF, not an XML character
      {"a\xe2\x82", "a??"},                     // cut short at the end
      {"a\xf0\x9f\x98", "a???"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf"},
  };
  for (const Utf8Case& c : kUtf8) {
    Stream out;
    write_flash_results(console, out.get(), "[UNKNOWN]", "error", c.value);
    std::string text = out.contents();
    EXPECT_NE(text.find(std::string("<message value=\"") + c.written + "\" />"), std::string::npos) << text;
    EXPECT_EQ(harness::xml_lint(text), "") << text;
  }
}

TEST(FlashResults, MessageCutTo263Characters) {
  Console console;
  ErrorDetail detail;
  detail.set(std::string(255, 'd'));
  Stream out;
  write_flash_error(console, out.get(), "[UNKNOWN]", 15, detail.c_str());
  std::string text = out.contents();
  size_t start = text.find("<message value=\"") + 16;
  size_t end = text.find("\" />", start);
  std::string message = std::string(error_messages[15]) + " [" + std::string(255, 'd') + "]";
  EXPECT_EQ(text.substr(start, end - start), message.substr(0, 263));
}

}  // namespace
