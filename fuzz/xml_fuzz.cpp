// The component XML: the version reader and the device query that copies parts of the file into
// the document, over any file content and any line length; the document parses whenever it is
// written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "report/console.h"
#include "report/xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // fmemopen needs a writable buffer of its own.
  char* bytes = static_cast<char*>(std::malloc(size));
  std::memcpy(bytes, data, size);
  FILE* component = fmemopen(bytes, size, "r");
  if (component == nullptr) std::abort();

  FixedText<255> value;
  std::memset(value.text, 0x7F, sizeof value.text);
  if (read_xml_value(component, "[0123456789.-]", "version", value) == 0) {
    // A version read is terminated in its buffer and holds only the characters asked for.
    if (std::memchr(value.text, 0, sizeof value.text) == nullptr) std::abort();
    if (value.text[std::strspn(value.text, "0123456789.-")] != '\0') std::abort();
  }

  char* doc = nullptr;
  size_t doc_size = 0;
  FILE* out = open_memstream(&doc, &doc_size);
  if (out == nullptr) std::abort();
  ErrorDetail detail;
  Console console;
  int rc = write_device_query(console, component, out, DeviceTexts{"", "", ""}, detail);
  std::fclose(out);
  // A query is written whole and parses, or is refused with nothing written.
  if (rc != 0 && (rc != 18 || doc_size != 0)) std::abort();
  if (rc == 0) {
    const char* body = std::strchr(doc, '\n');
    if (body == nullptr || !well_formed_content(body + 1)) std::abort();
  }
  std::free(doc);
  std::fclose(component);
  std::free(bytes);
  return 0;
}
