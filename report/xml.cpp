// The device query and flash results documents, and the reader of the component XML.
#include "report/xml.h"

#include <cstring>
#include <string_view>
#include <vector>

#include "report/console.h"
#include "report/report.h"

namespace {

// Component lines are read in pieces of at most 254 characters, each piece taken as a line.
constexpr int kPiece = 255;

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
constexpr const char* kCopiedTags[] = {"version", "revision", "filename"};
// An element longer than this is not copied: it is no version, revision or file name but the rest
// of a file whose element never closes.
constexpr size_t kMaxCopied = 1 << 20;

// Length of the well-formed UTF-8 sequence at `s`, or 0 when the bytes there are not one.
size_t utf8_length(const unsigned char* s) {
  unsigned char c = s[0];
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (n == 0 || (n == 3 && c > 0xEF)) return 0;
  for (size_t i = 1; i < n; ++i)
    if ((s[i] & 0xC0) != 0x80) return 0;
  if (c == 0xE0 && s[1] < 0xA0) return 0;   // overlong
  if (c == 0xED && s[1] >= 0xA0) return 0;  // surrogate
  if (c == 0xF0 && s[1] < 0x90) return 0;   // overlong
  if (c == 0xF4 && s[1] >= 0x90) return 0;  // above U+10FFFF
  if (c == 0xEF && s[1] == 0xBF && s[2] >= 0xBE) return 0;  // U+FFFE and U+FFFF, not XML characters
  return n;
}

// Appends a value inside a double-quoted attribute so that the document stays well-formed whatever
// the value holds: error texts carry quotes and newlines, paths and serial numbers any byte.
// Bytes that XML 1.0 cannot carry at all (other control characters, broken UTF-8) become "?".
void put_attribute(std::string* out, const char* value) {
  const unsigned char* s = reinterpret_cast<const unsigned char*>(value);
  while (*s != 0) {
    unsigned char c = *s;
    switch (c) {
      case '&': out->append("&amp;"); break;
      case '<': out->append("&lt;"); break;
      case '>': out->append("&gt;"); break;
      case '"': out->append("&quot;"); break;
      case '\'': out->append("&apos;"); break;
      case '\n': out->append("&#10;"); break;
      case '\r': out->append("&#13;"); break;
      case '\t': out->append("&#9;"); break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out->push_back('?');
        } else if (c >= 0x80) {
          size_t n = utf8_length(s);
          if (n == 0) {
            out->push_back('?');
          } else {
            out->append(reinterpret_cast<const char*>(s), n);
            s += n;
            continue;
          }
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++s;
  }
}

// One line "<prefix><value><suffix>" with the value escaped.
void put_line(std::string* out, const char* prefix, const char* value, const char* suffix) {
  out->append(prefix);
  put_attribute(out, value);
  out->append(suffix);
}

bool starts_element(const char* line, const char* tag) {
  char open[64];
  std::snprintf(open, sizeof open, "<%s>", tag);
  if (std::strstr(line, open) != nullptr) return true;
  std::snprintf(open, sizeof open, "<%s ", tag);
  return std::strstr(line, open) != nullptr;
}

const char* skip_space(const char* s) {
  while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
  return s;
}

// Whether `c` belongs to a scan set written as "[...]" (ranges a-b as the formatted-input rules
// read them; "-" first or last stands for itself).
bool in_set(const char* set, char c) {
  size_t n = std::strlen(set);
  if (n < 2 || set[0] != '[' || set[n - 1] != ']') return false;
  const char* body = set + 1;
  size_t len = n - 2;
  for (size_t i = 0; i < len; ++i) {
    if (i + 2 < len && body[i + 1] == '-') {
      if (c >= body[i] && c <= body[i + 2]) return true;
      i += 2;
    } else if (body[i] == c) {
      return true;
    }
  }
  return false;
}

// Matches " <TAG value = \"%[SET]" against one line as the formatted-input rules would: a blank
// takes any run of white space, other characters must be there, the set takes the longest
// non-empty run of its characters. The run is copied into `value`.
bool match_value_line(const char* line, const char* set, const char* tag, FixedText<255>& value) {
  const char* s = skip_space(line);
  if (*s++ != '<') return false;
  size_t tag_len = std::strlen(tag);
  if (std::strncmp(s, tag, tag_len) != 0) return false;
  s = skip_space(s + tag_len);
  if (std::strncmp(s, "value", 5) != 0) return false;
  s = skip_space(s + 5);
  if (*s++ != '=') return false;
  s = skip_space(s);
  if (*s++ != '"') return false;
  size_t n = 0;
  while (s[n] != '\0' && in_set(set, s[n]) && n < FixedText<255>::kCapacity) ++n;
  if (n == 0) return false;
  value.set(std::string_view(s, n));
  return true;
}

// ---- the well-formedness check of copied elements ----

// Length of the XML character at `p`, or 0 when the bytes there are not one.
size_t xml_char(const char* p) {
  unsigned char c = static_cast<unsigned char>(*p);
  if (c < 0x80) return c >= 0x20 || c == '\t' || c == '\n' || c == '\r' ? 1 : 0;
  return utf8_length(reinterpret_cast<const unsigned char*>(p));
}

// ASCII names without a colon: nothing that needs a namespace declaration to parse.
size_t name_length(const char* p) {
  auto first = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!first(*p)) return 0;
  size_t n = 1;
  while (first(p[n]) || (p[n] >= '0' && p[n] <= '9') || p[n] == '.' || p[n] == '-') ++n;
  return n;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skip_xml_space(const char* p) {
  while (is_space(*p)) ++p;
  return p;
}

// A reference at `p` ("&..."): the five predefined entities, or a character XML allows. Returns
// the position after its ";", or nullptr.
const char* reference(const char* p) {
  ++p;
  for (const char* entity : {"amp;", "lt;", "gt;", "quot;", "apos;"})
    if (std::strncmp(p, entity, std::strlen(entity)) == 0) return p + std::strlen(entity);
  if (*p++ != '#') return nullptr;
  bool hex = *p == 'x';
  if (hex) ++p;
  unsigned long value = 0;
  int digits = 0;
  for (;; ++p, ++digits) {
    int d = *p >= '0' && *p <= '9' ? *p - '0'
            : hex && *p >= 'a' && *p <= 'f' ? *p - 'a' + 10
            : hex && *p >= 'A' && *p <= 'F' ? *p - 'A' + 10 : -1;
    if (d < 0) break;
    value = value * (hex ? 16 : 10) + static_cast<unsigned long>(d);
    if (value > 0x10FFFF) return nullptr;
  }
  if (digits == 0 || *p != ';') return nullptr;
  bool allowed = value == 0x9 || value == 0xA || value == 0xD || (value >= 0x20 && value <= 0xD7FF) ||
                 (value >= 0xE000 && value <= 0xFFFD) || value >= 0x10000;
  return allowed ? p + 1 : nullptr;
}

// A comment at `p` ("<!--"): characters without "--" up to "-->". Returns the position after it.
const char* comment(const char* p) {
  p += 4;
  while (std::strncmp(p, "--", 2) != 0) {
    size_t n = xml_char(p);
    if (n == 0) return nullptr;
    p += n;
  }
  return p[2] == '>' ? p + 3 : nullptr;
}

// A start tag at `p` ("<name ...>" or "<name .../>"), its name pushed on `open` unless it is
// empty. Returns the position after it.
const char* start_tag(const char* p, std::vector<std::string_view>* open) {
  ++p;
  size_t n = name_length(p);
  if (n == 0) return nullptr;
  std::string_view name(p, n);
  p += n;
  std::vector<std::string_view> attributes;
  for (;;) {
    const char* after_space = skip_xml_space(p);
    if (std::strncmp(after_space, "/>", 2) == 0) return after_space + 2;
    if (*after_space == '>') {
      open->push_back(name);
      return after_space + 1;
    }
    if (after_space == p) return nullptr;  // attributes are set apart by white space
    p = after_space;
    n = name_length(p);
    if (n == 0) return nullptr;
    std::string_view attribute(p, n);
    for (std::string_view seen : attributes)
      if (seen == attribute) return nullptr;
    attributes.push_back(attribute);
    p = skip_xml_space(p + n);
    if (*p++ != '=') return nullptr;
    p = skip_xml_space(p);
    char quote = *p++;
    if (quote != '"' && quote != '\'') return nullptr;
    while (*p != quote) {
      if (*p == '<') return nullptr;
      if (*p == '&') {
        p = reference(p);
        if (p == nullptr) return nullptr;
        continue;
      }
      size_t c = xml_char(p);
      if (c == 0) return nullptr;
      p += c;
    }
    ++p;
  }
}

}  // namespace

// Elements that close in the order they opened, attributes quoted and given once per element,
// references to the five predefined entities or to characters XML allows, comments, and text of
// characters XML 1.0 allows in well-formed UTF-8. Whatever else XML would allow (CDATA sections,
// processing instructions, names beyond ASCII or with a namespace prefix) is refused too: what
// passes must parse wherever it is copied.
bool well_formed_content(const char* text) {
  std::vector<std::string_view> open;
  const char* p = text;
  while (p != nullptr && *p != '\0') {
    if (std::strncmp(p, "<!--", 4) == 0) {
      p = comment(p);
    } else if (std::strncmp(p, "</", 2) == 0) {
      size_t n = name_length(p + 2);
      if (n == 0 || open.empty() || open.back() != std::string_view(p + 2, n)) return false;
      open.pop_back();
      p = skip_xml_space(p + 2 + n);
      p = *p == '>' ? p + 1 : nullptr;
    } else if (*p == '<') {
      p = start_tag(p, &open);
    } else if (*p == '&') {
      p = reference(p);
    } else if (std::strncmp(p, "]]>", 3) == 0) {
      return false;
    } else {
      size_t n = xml_char(p);
      p = n == 0 ? nullptr : p + n;
    }
  }
  return p != nullptr && open.empty();
}

void copy_xml_element(std::string* out, FILE* component, char* line, size_t line_size, const char* tag) {
  out->append(line);
  if (std::strstr(line, "/>") != nullptr) return;
  char closing[64];
  std::snprintf(closing, sizeof closing, "</%s>", tag);
  int size = line_size > static_cast<size_t>(kPiece) ? kPiece : static_cast<int>(line_size);
  while (std::strstr(line, closing) == nullptr && out->size() <= kMaxCopied) {
    if (std::fgets(line, size, component) == nullptr) {
      line[0] = '\0';
      return;
    }
    out->append(line);
  }
}

int write_device_query(Console& console, FILE* component, FILE* out, const DeviceTexts& device, ErrorDetail& detail) {
  // The copied elements are checked before anything is written: a document that does not parse
  // is worse than none, and a half-written one cannot be taken back.
  std::string copied;
  if (component != nullptr) {
    std::rewind(component);
    char line[256];
    while (std::fgets(line, kPiece, component) != nullptr) {
      for (const char* tag : kCopiedTags) {
        if (!starts_element(line, tag)) continue;
        std::string element;
        copy_xml_element(&element, component, line, sizeof line, tag);
        if (element.size() > kMaxCopied || !well_formed_content(element.c_str())) {
          detail.format("%s: not well-formed XML", tag);
          return kErrorXmlTag;
        }
        copied += element;
      }
    }
  }
  std::string doc = kDeclaration;
  doc += "<zet_rom_discovery version=\"1.0.0.0\">\n";
  doc += copied;
  doc += "<name value=\"Online ROM Flash Component for Linux - KV Integrated Starkeep 3\"/>\n";
  doc += "<alt_name value=\"KV Integrated Starkeep 3\"/>\n";
  doc += "   <type value=\"management-processor\" />\n";
  doc += "   <firmware_id value=\"ZET103C\"/>\n";
  doc += "   <duration value=\"120\" />\n";
  doc += "   <devices>\n";
  if (device.current_version[0] != '\0') {
    put_line(&doc, "      <device id=\"MPX 3:", device.serial, "\">\n");
    doc += "         <product_id value=\"0x3307103C\" />\n";
    put_line(&doc, "         <installed_version value=\"", device.current_version, "\" />\n");
    put_line(&doc, "         <action value=\"", device.action, "\" />\n");
    doc += "         <shared value=\"no\" />\n";
    doc += "      </device>\n";
  }
  doc += "   </devices>\n";
  doc += "</zet_rom_discovery>\n";
  console.document(out, doc);
  return 0;
}

void write_flash_results(Console& console, FILE* out, const char* serial, const char* result, const char* message) {
  if (out == nullptr) return;
  std::string doc = kDeclaration;
  doc += "<zet_rom_flash_results version=\"1.0.0.0\">\n";
  doc += "   <flash_results>\n";
  put_line(&doc, "      <device id=\"MPX 3:", serial, "\">\n");
  if (message[0] != '\0') {
    put_line(&doc, "         <result value=\"", result, "\">\n");
    put_line(&doc, "            <message value=\"", message, "\" />\n");
    doc += "         </result>\n";
  } else {
    put_line(&doc, "         <result value=\"", result, "\" />\n");
  }
  doc += "      </device>\n";
  doc += "   </flash_results>\n";
  doc += "</zet_rom_flash_results>\n";
  console.document(out, doc);
}

void write_flash_error(Console& console, FILE* out, const char* serial, int code, const char* detail) {
  char message[264];
  std::snprintf(message, sizeof message, "%s [%s]", error_text(code), detail);
  write_flash_results(console, out, serial, "error", message);
}

int read_xml_value(FILE* component, const char* charset, const char* tag, FixedText<255>& value) {
  if (component == nullptr) return kErrorXmlTag;
  std::rewind(component);
  char line[256];
  while (std::fgets(line, kPiece, component) != nullptr)
    if (match_value_line(line, charset, tag, value)) return 0;
  return kErrorXmlTag;
}
