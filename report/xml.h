// The XML documents the deployment tool reads, and the reader of the component XML.
#pragma once

#include <cstddef>
#include <cstdio>

int write_device_query(FILE* component, FILE* out);
void write_flash_results(FILE* out, const char* result, const char* message);
void write_flash_error(FILE* out, int code);
int read_xml_value(FILE* component, const char* charset, const char* tag, char value[256]);
void copy_xml_element(FILE* out, FILE* component, char* line, size_t line_size, const char* tag);
