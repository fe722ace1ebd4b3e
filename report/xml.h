// The XML documents the deployment tool reads, and the reader of the component XML.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "report/fixed_text.h"

class Console;

// The processor as a device entry of the documents shows it.
struct DeviceTexts {
  const char* serial;           // the serial number, "[UNKNOWN]" until read
  const char* current_version;  // the running firmware's version; empty when it was not read
  const char* action;           // "upgrade", "downgrade", "rewrite" or "skip"
};

// Writes the device query document; 0, or 18 (with `detail` naming the element) when an element
// to be copied from the component XML is not well-formed, in which case nothing is written. The
// device entry is left out when its running version was not read.
int write_device_query(Console& console, FILE* component, FILE* out, const DeviceTexts& device, ErrorDetail& detail);
// The flash results document for the device of serial number `serial`.
void write_flash_results(Console& console, FILE* out, const char* serial, const char* result, const char* message);
// The error document of code `code` with its bracketed detail.
void write_flash_error(Console& console, FILE* out, const char* serial, int code, const char* detail);
// The value of the first line "<TAG value=\"..." whose value starts with characters of `charset`,
// at most 255 of them; 0, or 18 when there is none.
int read_xml_value(FILE* component, const char* charset, const char* tag, FixedText<255>& value);
// Appends `line` and the component's lines after it up to the one that closes `tag`.
void copy_xml_element(std::string* out, FILE* component, char* line, size_t line_size, const char* tag);
// Whether `text` is well-formed XML content (see xml.cpp for what is accepted).
bool well_formed_content(const char* text);
