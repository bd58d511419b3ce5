// The log file of one severity, as the logger's file stage sees it.
//
// A `syncBuffer` owns the current file of its severity and a 256 KiB write
// buffer in front of it; it counts the bytes in the file and replaces the
// file with a fresh one before a record would make it reach the logger's
// size limit. Only the logger uses it, always under the logger lock.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "log/logger.h"

namespace tarvex::log {

class syncBuffer final : public flushSyncWriter {
 public:
  syncBuffer(Logger* logger, Severity sev) : logger_(logger), sev_(sev) {}
  ~syncBuffer() override;

  tarvex::Error Flush() override;
  tarvex::Error Sync() override;
  std::pair<size_t, tarvex::Error> Write(std::string_view p) override;

  // Closes the current file, if any, opens the next one at `now` and writes
  // its header lines.
  FileError rotateFile(const LocalTime& now);
  // False once a rotation could not open the next file; the writer then
  // takes no more records.
  bool hasFile() const { return file_ != nullptr; }

 private:
  // The buffered writer: fills the buffer, writes it out when full, and
  // keeps the first failure, as every later write would fail the same way.
  std::pair<size_t, tarvex::Error> BufferedWrite(std::string_view p);
  std::pair<size_t, tarvex::Error> WriteFile(const char* data, size_t n);

  Logger* logger_;
  std::unique_ptr<char[]> buf_;
  size_t used_ = 0;
  tarvex::Error err_;
  std::FILE* file_ = nullptr;
  std::string path_;
  Severity sev_;
  uint64_t nbytes_ = 0;
  // Bytes have reached the file since its last sync.
  bool unsynced_ = false;
  // Name of the last file opened and how many files this writer opened
  // under that name's second; later ones carry the count.
  std::string last_name_;
  int serial_ = 0;
};

// Deletes the oldest log file of severity `tag` in `dir` once it holds more
// than two.
void removeOlder(std::string_view tag, const std::string& dir,
                 uint64_t kept = FilesKept);

}  // namespace tarvex::log
