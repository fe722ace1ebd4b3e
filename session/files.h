// The run's input files, taken from the current directory by convention.
#pragma once

#include <cstdio>

int find_file_exact(const char* dir, const char* prefix, const char* ext, char name[256]);
int find_file_nocase(const char* dir, const char* prefix, const char* ext, char name[256]);
int find_file(const char* dir, const char* prefix, const char* ext, char name[256]);

// Chooses and opens the firmware image, or ends the run with error 15.
FILE* open_image_file(char name[256]);
// Fills `name`, *component and new_version, or ends the run with error 22 or 18.
void read_component_version(char name[256], FILE** component);
