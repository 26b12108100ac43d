// Release packages built at test time with libarchive: well-formed ones and
// the malformed shapes an attacker or a broken build could produce.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cmd/quarn-remote-updater/install_internal.h"
#include "cmd/quarn-remote-updater/linux_install.h"
#include "internal/base/files.h"

namespace quarn::remote_updater::testing {

// One member of a test archive. Name and Mode apply to every kind, Content and DeclaredSize to
// files, and Link to symbolic and hard links. A file with the default DeclaredSize of -1 is as
// large as its content.
struct ArchiveEntry {
  enum Kind { kFile, kDirectory, kSymlink, kHardlink };
  std::string Name;
  std::string Content;
  unsigned Mode = 0755;
  Kind Type = kFile;
  std::string Link;
  // Larger than the content: the rest is zeros.
  std::int64_t DeclaredSize = -1;
};

// The eight files of a release whose programs print `version`.
inline std::vector<ArchiveEntry> ReleaseEntries(const std::string& version) {
  std::vector<ArchiveEntry> entries;
  for (std::string_view program : kPrograms) {
    // The probe reads the first word a program prints, so "0.71.0 (test build)" counts as 0.71.0.
    // The mode stays at the default, 0755.
    entries.push_back({std::string(program), "#!/bin/sh\necho '" + version + " (test build)'\n"});
  }
  for (std::string_view lib : internal::kLibraries) {
    // Libraries are not run as programs, so they carry no execute bit.
    entries.push_back({std::string(lib), "library " + std::string(lib) + "\n", 0644});
  }
  return entries;
}

namespace package_detail {

// Returns void because ASSERT_EQ needs that. A failed assertion leaves this function alone, and
// the caller goes on to close and free its archive.
inline void writeEntries(struct archive* a, const std::vector<ArchiveEntry>& entries) {
  for (const auto& e : entries) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.Name.c_str());
    std::int64_t size =
        e.DeclaredSize >= 0 ? e.DeclaredSize : static_cast<std::int64_t>(e.Content.size());
    switch (e.Type) {
      case ArchiveEntry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, size);
        break;
      case ArchiveEntry::kDirectory:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case ArchiveEntry::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.Link.c_str());
        break;
      case ArchiveEntry::kHardlink:
        // To libarchive a hard link is an entry with a link target set, not a file type of its
        // own, so the type stays regular.
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.Link.c_str());
        break;
    }
    archive_entry_set_perm(entry, e.Mode);
    ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
    if (e.Type == ArchiveEntry::kFile) {
      archive_write_data(a, e.Content.data(), e.Content.size());
      // Zeros go out in pieces of at most 1 MiB, so a huge declared size needs little memory. With
      // 100 bytes of content and 1048776 declared, 1048676 are left and go out as 1048576 and then
      // 100.
      std::string zeros(1 << 20, '\0');
      for (std::int64_t left = size - static_cast<std::int64_t>(e.Content.size()); left > 0;) {
        std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, zeros.size()));
        archive_write_data(a, zeros.data(), n);
        left -= static_cast<std::int64_t>(n);
      }
    }
    archive_entry_free(entry);
  }
}

// The write callback for libarchive: the return value is the number of bytes taken, so returning n
// reports the whole buffer as written.
inline la_ssize_t appendToString(struct archive*, void* data, const void* buf, std::size_t n) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

}  // namespace package_detail

// A gzip-compressed tar archive of the entries.
inline void WriteTarGz(const std::filesystem::path& path,
                       const std::vector<ArchiveEntry>& entries) {
  // The filter and the format have to be chosen before the archive is opened, and closing it
  // writes the end of the archive.
  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_pax_restricted(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  package_detail::writeEntries(a, entries);
  archive_write_close(a);
  archive_write_free(a);
}

// The tar archive of the entries followed by zeros, so that the stream
// decompresses to exactly `expanded` bytes, gzip-compressed.
inline void WriteZeroPaddedTarGz(const std::filesystem::path& path,
                                 const std::vector<ArchiveEntry>& entries, std::uint64_t expanded) {
  // The tar is first built uncompressed in memory, because its size decides how many zeros must
  // follow.
  std::string tar;
  struct archive* t = archive_write_new();
  archive_write_set_format_pax_restricted(t);
  // Keeps libarchive from filling the last block up to the full block size, which would add to the
  // smallest size that can be asked for.
  archive_write_set_bytes_in_last_block(t, 1);
  ASSERT_EQ(archive_write_open(t, &tar, nullptr, package_detail::appendToString, nullptr),
            ARCHIVE_OK);
  package_detail::writeEntries(t, entries);
  archive_write_close(t);
  archive_write_free(t);
  // Also keeps the unsigned subtraction below from wrapping round to an enormous count.
  ASSERT_LE(tar.size(), expanded);

  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // The raw format writes the data of its single entry without headers, so the compressed stream
  // holds just the tar and the zeros.
  archive_write_set_format_raw(a);
  ASSERT_EQ(archive_write_open_filename(a, path.c_str()), ARCHIVE_OK);
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "data");
  archive_entry_set_filetype(entry, AE_IFREG);
  ASSERT_EQ(archive_write_header(a, entry), ARCHIVE_OK) << archive_error_string(a);
  archive_write_data(a, tar.data(), tar.size());
  std::string zeros(1 << 20, '\0');
  for (std::uint64_t left = expanded - tar.size(); left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, zeros.size()));
    ASSERT_EQ(archive_write_data(a, zeros.data(), n), static_cast<la_ssize_t>(n));
    left -= n;
  }
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
}

// An unreadable file gives an empty string here and does not fail the test by itself.
inline std::string ReadPackage(const std::filesystem::path& path) {
  return base::files::ReadFile(path).value_or("");
}

}  // namespace quarn::remote_updater::testing
