// The run's input files, taken from the current directory by convention.
#pragma once

#include <cstdio>
#include <span>

#include "report/fixed_text.h"
#include "report/sha256.h"
#include "vida/upload.h"

struct Report;

// The entry of `dir` whose name begins with `prefix` and whose last "." part begins with `ext`: 0
// when none matches; 1 when one regular file does (or, with none, some other entry), its name in
// `name`; 2 when more than one regular file does, the two whose names sort first in `name` and
// `other`. find_file takes the case-insensitive pass only when the exact one finds nothing.
int find_file_exact(const char* dir, const char* prefix, const char* ext, PathText& name, PathText* other = nullptr);
int find_file_nocase(const char* dir, const char* prefix, const char* ext, PathText& name, PathText* other = nullptr);
int find_file(const char* dir, const char* prefix, const char* ext, PathText& name, PathText* other = nullptr);

// The functions below that can fail return 0, or the code of the fatal error met with its detail
// set in the report: the session ends the run with it.
//
// Chooses and opens the firmware image into *opened, or fails with error 15. Only a regular file
// is taken, and none when the search finds more than one.
int open_image_file(Report& report, PathText& name, FILE** opened);
// Reads the image once from its start to its end, and fails with error 15 unless it is not empty
// and can be read to its end. Gives its length and digest in `checked`, and fills `pieces` with
// the digests of its pieces of `piece_size` bytes from its start, as far as the image or `pieces`
// reach. Leaves it at its start.
int check_image(Report& report, const char* name, FILE* image, ImageCheck& checked,
                std::span<Sha256Digest> pieces = {}, size_t piece_size = 0);
// Fails with error 15 unless the open image still has the length it was checked with and, with
// `read_again`, still holds the bytes it was checked with. Leaves it at its start.
int confirm_image_unchanged(Report& report, const char* name, FILE* image, const ImageCheck& checked,
                            bool read_again);
// Fills `name`, *component and `new_version`, or fails with error 22 or 18. A component XML that
// is not a regular file is error 22, and so is a second one beside it.
int read_component_version(Report& report, PathText& name, FILE** component, FixedText<255>& new_version);

// Whether writing to `path` could destroy an input of the run or be taken for one: it is the image
// or component XML the run would choose (same file), or it lies in the current folder under a name
// the search for either accepts.
bool names_input_file(const char* path);
// Why open_for_writing turned a path down that it could have opened.
enum class WriteRefusal {
  kNone,
  kPlantedLink,  // a link that another user could have planted or swapped
  kPlantedFile,  // another user's file or FIFO in a sticky folder that others may write
  kHardLink,     // a file with a second name, in a folder that others may write
};
// Opens a log (append) or an output file (truncate) for writing, "ab" or "wb". A file it makes
// gets mode 0644 whatever the umask. In a folder that users other than its owner may write, what
// another user could have put at the path is refused, as the kernel's protected_symlinks,
// protected_regular and protected_fifos rules would, whatever those settings say: a link that is
// neither the caller's nor the folder owner's, another user's file in a sticky folder, a file with
// a second name. The open never waits for a FIFO's reader. nullptr with errno set, or with
// *refused telling why.
FILE* open_for_writing(const char* path, bool append, WriteRefusal* refused);
