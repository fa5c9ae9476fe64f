#pragma once

#include <memory>
#include <string_view>

namespace spdlog::sinks {
class sink;
}

namespace klv {

// Whether descriptor `fd` is the stream that `journalStream` names: systemd sets JOURNAL_STREAM
// to "device:inode" of the journal's stream it connects to standard output and error.
bool isJournalStream(int fd, std::string_view journalStream);
// Writes records to `fd` in the form the journal reads: the sd-daemon priority prefix ("<3>"
// error, "<4>" warning, "<6>" info, "<7>" debug and trace, "<2>" fatal and panic) and no time of
// their own, since the journal stamps each line.
std::shared_ptr<spdlog::sinks::sink> journalSink(int fd);
// The console output on `fd` (standard output or error): the journal's form when JOURNAL_STREAM
// names that descriptor, otherwise lines with their time.
std::shared_ptr<spdlog::sinks::sink> consoleSink(int fd);

}  // namespace klv
