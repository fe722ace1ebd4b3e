// The run's input files, taken from the current directory by convention: the firmware image and
// the component XML that describes the package; and the guards on the files the run writes.
#include "session/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "report/console.h"
#include "report/report.h"
#include "report/xml.h"
#include "session/options.h"
#include "session/session.h"

namespace {

using Compare = int (*)(const char*, const char*, size_t);

// The extension is compared with the text from the name's last "." on.
bool name_matches(Compare compare, const char* name, const char* prefix, const char* ext) {
  if (compare(name, prefix, std::strlen(prefix)) != 0) return false;
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && compare(dot, ext, std::strlen(ext)) == 0;
}

// Keeps the two names that sort first of those it is shown.
struct FirstTwo {
  int count = 0;
  PathText first, second;
  void add(const char* name) {
    PathText match;
    match.set(name);
    if (count == 0 || std::strcmp(match.c_str(), first.c_str()) < 0) {
      second = first;
      first = match;
    } else if (count == 1 || std::strcmp(match.c_str(), second.c_str()) < 0) {
      second = match;
    }
    count = count < 2 ? count + 1 : 2;
  }
};

// Every entry counts as a match, whatever its kind, "." and ".." included; only a regular file
// (or a link to one) can be taken. The listing is read to its end: when it holds two files either
// could be taken, and which it gives first depends on the file system, so neither is; the two
// named are the two that sort first. With no file to take, the match named is the one the run
// then refuses.
int find_file_by(Compare compare, const char* dir, const char* prefix, const char* ext, PathText& name,
                 PathText* other) {
  name.clear();
  if (other != nullptr) other->clear();
  DIR* listing = opendir(dir);
  if (listing == nullptr) return 0;
  FirstTwo files, others;
  while (struct dirent* entry = readdir(listing)) {
    if (!name_matches(compare, entry->d_name, prefix, ext)) continue;
    struct stat st;
    if (::fstatat(::dirfd(listing), entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) files.add(entry->d_name);
    else others.add(entry->d_name);
  }
  closedir(listing);
  const FirstTwo& taken = files.count > 0 ? files : others;
  if (taken.count == 0) return 0;
  name = taken.first;
  if (files.count < 2) return 1;
  if (other != nullptr) *other = files.second;
  return 2;
}

constexpr char kImageExt[] = ".bin";
constexpr char kImageFallback[] = "firmware.bin";
constexpr char kComponentPrefix[] = "zt";
constexpr char kComponentExt[] = ".xml";

// An input must be a regular file: a FIFO would hold the run at its open or its first read, and a
// device such as /dev/zero never ends. The kind is looked at before the open, so that no device
// is opened at all, and again on the open descriptor, in case the name was swapped meanwhile; the
// open does not wait for a writer. errno is left set on failure; *not_regular tells the two
// failures apart.
FILE* open_regular(const char* name, bool* not_regular) {
  *not_regular = false;
  struct stat st;
  if (::stat(name, &st) != 0) return nullptr;
  if (!S_ISREG(st.st_mode)) {
    *not_regular = true;
    return nullptr;
  }
  int fd = ::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    *not_regular = true;
    return nullptr;
  }
  ::fcntl(fd, F_SETFL, 0);
  FILE* file = ::fdopen(fd, "rb");
  if (file == nullptr) ::close(fd);
  return file;
}

bool same_file(const struct stat& a, const char* name) {
  struct stat b;
  return ::stat(name, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder `path` names its last part in, and that part.
void split_path(const char* path, PathText& folder, const char** last) {
  const char* slash = std::strrchr(path, '/');
  if (slash == nullptr) {
    folder.set(".");
    *last = path;
  } else if (slash == path) {
    folder.set("/");
    *last = slash + 1;
  } else {
    folder.set(std::string_view(path, static_cast<size_t>(slash - path)));
    *last = slash + 1;
  }
}

int compare_nocase(const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }

int refuse_image(Report& report, const char* name, const char* why) {
  report.detail.format("%s %s", shown_name(name, 80).text, why);
  return kErrorImageOpen;
}

// Reads the image from its start to its end into `whole`, and piece by piece into `pieces`; false
// unless exactly `length` bytes come: a file that grows meanwhile is no more usable than one that
// shrinks. Leaves it at its start.
bool read_through(FILE* image, long length, Sha256& whole, std::span<Sha256Digest> pieces, size_t piece_size) {
  unsigned char buffer[0x10000];
  Sha256 piece;
  size_t in_piece = 0;
  size_t pieces_done = 0;
  long seen = 0;
  bool readable = std::fseek(image, 0, SEEK_SET) == 0;
  while (readable) {
    size_t got = std::fread(buffer, 1, sizeof buffer, image);
    if (got == 0) break;
    seen += static_cast<long>(got);
    if (seen > length) break;
    whole.update(buffer, got);
    for (size_t at = 0; at < got && pieces_done < pieces.size();) {
      size_t n = std::min(got - at, piece_size - in_piece);
      piece.update(buffer + at, n);
      at += n;
      in_piece += n;
      if (in_piece == piece_size) {
        pieces[pieces_done++] = piece.finish();
        in_piece = 0;
      }
    }
  }
  if (in_piece > 0 && pieces_done < pieces.size()) pieces[pieces_done] = piece.finish();
  readable = readable && std::ferror(image) == 0 && seen == length;
  std::clearerr(image);
  std::fseek(image, 0, SEEK_SET);
  return readable;
}

}  // namespace

int find_file_exact(const char* dir, const char* prefix, const char* ext, PathText& name, PathText* other) {
  return find_file_by([](const char* a, const char* b, size_t n) { return std::strncmp(a, b, n); }, dir,
                      prefix, ext, name, other);
}

int find_file_nocase(const char* dir, const char* prefix, const char* ext, PathText& name, PathText* other) {
  return find_file_by([](const char* a, const char* b, size_t n) { return strncasecmp(a, b, n); }, dir,
                      prefix, ext, name, other);
}

int find_file(const char* dir, const char* prefix, const char* ext, PathText& name, PathText* other) {
  int found = find_file_exact(dir, prefix, ext, name, other);
  return found != 0 ? found : find_file_nocase(dir, prefix, ext, name, other);
}

int open_image_file(Report& report, PathText& name, FILE** opened) {
  FILE* image = nullptr;
  bool not_regular = false;
  PathText refused;
  PathText other;
  int found = find_file(".", "", kImageExt, name, &other);
  if (found == 2) {
    report.detail.format("More than one firmware image in the current directory: %s and %s.",
                         shown_name(name.c_str(), 80).text, shown_name(other.c_str(), 80).text);
    return kErrorImageOpen;
  }
  if (found == 1) {
    image = open_regular(name.c_str(), &not_regular);
    if (not_regular) refused = name;
  }
  if (image == nullptr) {
    name.set(kImageFallback);
    image = open_regular(name.c_str(), &not_regular);
  }
  if (image == nullptr) {
    int err = errno;
    // With no fallback image, the entry that was passed over is the one to name.
    if (!not_regular && err == ENOENT && !refused.empty()) {
      name = refused;
      not_regular = true;
    }
    if (not_regular) {
      report.detail.format("%s is not a regular file.", shown_name(name.c_str(), 80).text);
      return kErrorImageOpen;
    }
    report.detail.format("%s", shown_name(name.c_str(), 80).text);
    return file_error(report, kErrorImageOpen, name.c_str(), err);
  }
  *opened = image;
  return 0;
}

int check_image(Report& report, const char* name, FILE* image, ImageCheck& checked,
                std::span<Sha256Digest> pieces, size_t piece_size) {
  checked.length = -1;
  if (std::fseek(image, 0, SEEK_END) == 0) checked.length = std::ftell(image);
  if (checked.length == 0) return refuse_image(report, name, "is empty.");
  Sha256 whole;
  if (checked.length < 0 || !read_through(image, checked.length, whole, pieces, piece_size))
    return refuse_image(report, name, "cannot be read to its end.");
  checked.digest = whole.finish();
  return 0;
}

int confirm_image_unchanged(Report& report, const char* name, FILE* image, const ImageCheck& checked,
                            bool read_again) {
  struct stat st;
  bool same = ::fstat(::fileno(image), &st) == 0 && st.st_size == checked.length;
  if (same && read_again) {
    Sha256 whole;
    same = read_through(image, checked.length, whole, {}, 0) && whole.finish() == checked.digest;
  }
  if (!same) return refuse_image(report, name, "changed after it was checked.");
  std::fseek(image, 0, SEEK_SET);
  return 0;
}

int read_component_version(Report& report, PathText& name, FILE** component, FixedText<255>& new_version) {
  if (*component == nullptr) {
    PathText other;
    int found = find_file(".", kComponentPrefix, kComponentExt, name, &other);
    if (found == 0) {
      report.detail.clear();
      return kErrorNoComponent;
    }
    if (found == 2) {
      report.detail.format("More than one component XML in the current directory: %s and %s.",
                           shown_name(name.c_str(), 80).text, shown_name(other.c_str(), 80).text);
      return kErrorNoComponent;
    }
    report.console.note("\nComponent XML file: %s\n", shown_name(name.c_str()).text);
    bool not_regular = false;
    *component = open_regular(name.c_str(), &not_regular);
    if (not_regular) {
      report.detail.format("%s is not a regular file.", shown_name(name.c_str(), 80).text);
      return kErrorNoComponent;
    }
  }
  if (read_xml_value(*component, "[0123456789.-]", "version", new_version) == 18) {
    report.detail.set("version");
    return kErrorXmlTag;
  }
  report.console.note("%s reports firmware version %s\n", shown_name(name.c_str()).text, new_version.c_str());
  return 0;
}

bool names_input_file(const char* path) {
  struct stat target;
  if (::stat(path, &target) == 0) {
    PathText name, other;
    if (find_file(".", "", kImageExt, name, &other) != 0 &&
        (same_file(target, name.c_str()) || (!other.empty() && same_file(target, other.c_str()))))
      return true;
    if (same_file(target, kImageFallback)) return true;
    if (find_file(".", kComponentPrefix, kComponentExt, name, &other) != 0 &&
        (same_file(target, name.c_str()) || (!other.empty() && same_file(target, other.c_str()))))
      return true;
  }
  // A file made in the current folder under a name the search accepts may be taken for an input
  // once it is there, whether it exists yet or not.
  PathText folder;
  const char* last = nullptr;
  split_path(path, folder, &last);
  struct stat where;
  if (::stat(folder.c_str(), &where) != 0 || !same_file(where, ".")) return false;
  return name_matches(compare_nocase, last, "", kImageExt) ||
         name_matches(compare_nocase, last, kComponentPrefix, kComponentExt);
}

namespace {

// Who may change what a folder holds.
struct FolderRights {
  uid_t owner;
  bool shared;  // users other than its owner may write it
  bool sticky;  // only an entry's owner or the folder's may remove or rename the entry
};

// An entry of the caller's or of the folder owner's was not planted by anyone else: the rule the
// kernel's protected_symlinks and protected_regular settings apply, whatever they say here.
bool trusted_owner(uid_t owner, const FolderRights& folder) {
  return owner == ::geteuid() || owner == folder.owner;
}

bool same_inode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Follows the link at `name`, only when no other user could have planted it there or swapped it
// meanwhile. A dangling link makes the file it names, as the open of a link does.
int open_through_link(int dir, const char* name, int flags, const FolderRights& folder, WriteRefusal* refused,
                      bool* created) {
  struct stat link;
  if (::fstatat(dir, name, &link, AT_SYMLINK_NOFOLLOW) != 0) return -1;
  if (folder.shared && !trusted_owner(link.st_uid, folder)) {
    *refused = WriteRefusal::kPlantedLink;
    return -1;
  }
  int fd = ::openat(dir, name, flags);
  if (fd < 0 && errno == ENOENT) {
    fd = ::openat(dir, name, flags | O_CREAT, 0644);
    *created = fd >= 0;
  }
  if (fd < 0 || !folder.shared) return fd;
  // Others may replace any entry of a folder that is not sticky: the name must still be the link
  // looked at, leading to the file opened. Nothing was truncated yet.
  struct stat again, target, opened;
  bool same = ::fstatat(dir, name, &again, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(again, link) &&
              ::fstatat(dir, name, &target, 0) == 0 && ::fstat(fd, &opened) == 0 && same_inode(target, opened);
  if (same) return fd;
  ::close(fd);
  *refused = WriteRefusal::kPlantedLink;
  return -1;
}

// A file that stood at the path, in a folder others may write: another user's file or FIFO in a
// sticky one was put there for root to write into (the kernel's protected_regular and
// protected_fifos rules), and a file with a second name may be a hard link that anyone could make
// to a file they cannot write themselves.
WriteRefusal planted_file(int fd, const FolderRights& folder) {
  struct stat st;
  if (!folder.shared || ::fstat(fd, &st) != 0) return WriteRefusal::kNone;
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return WriteRefusal::kNone;
  if (folder.sticky && !trusted_owner(st.st_uid, folder)) return WriteRefusal::kPlantedFile;
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return WriteRefusal::kHardLink;
  return WriteRefusal::kNone;
}

}  // namespace

FILE* open_for_writing(const char* path, bool append, WriteRefusal* refused) {
  *refused = WriteRefusal::kNone;
  PathText folder_path;
  const char* last = nullptr;
  split_path(path, folder_path, &last);
  if (*last == '\0') last = ".";  // "dir/": the folder itself, which cannot be written
  int dir = ::open(folder_path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return nullptr;
  struct stat where;
  if (::fstat(dir, &where) != 0) {
    int err = errno;
    ::close(dir);
    errno = err;
    return nullptr;
  }
  const FolderRights folder{where.st_uid, (where.st_mode & (S_IWGRP | S_IWOTH)) != 0, (where.st_mode & S_ISVTX) != 0};
  // Nothing is truncated at the open: only a file found fit to write is. The open never waits: a
  // FIFO without a reader fails at once (ENXIO) rather than holding the run for ever.
  const int flags = O_WRONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK | (append ? O_APPEND : 0);
  int fd = -1;
  bool created = false;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::openat(dir, last, flags | O_CREAT | O_EXCL | O_NOFOLLOW, 0644);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST) break;
    fd = ::openat(dir, last, flags | O_NOFOLLOW);
    if (fd >= 0 || errno != ENOENT) {
      // ENOENT: removed meanwhile, made afresh; ELOOP: a link, followed only when none could have
      // planted it.
      if (fd < 0 && errno == ELOOP) fd = open_through_link(dir, last, flags, folder, refused, &created);
      break;
    }
  }
  int err = errno;
  ::close(dir);
  // A file reached through a link is judged as if it stood in the link's folder, which it may: the
  // link could have been replaced by it meanwhile.
  if (fd >= 0 && !created) *refused = planted_file(fd, folder);
  if (fd >= 0 && *refused != WriteRefusal::kNone) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    errno = err;
    return nullptr;
  }
  int status = ::fcntl(fd, F_GETFL);
  if (status != -1) ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
  struct stat st;
  // An output is emptied only now that it has passed the checks; one that cannot be emptied would
  // keep the end of an older record after the new one.
  if (!append && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::ftruncate(fd, 0) != 0) {
    err = errno;
    ::close(fd);
    errno = err;
    return nullptr;
  }
  // A new file is readable by all whatever the caller's umask: the log and the record are read by
  // the deployment tools and by other administrators.
  if (created) ::fchmod(fd, 0644);
  FILE* stream = ::fdopen(fd, append ? "ab" : "wb");
  if (stream == nullptr) {
    err = errno;
    ::close(fd);
    errno = err;
  }
  return stream;
}
