// Line records for the stand-in's state files: one record per line, a key
// and tab-separated fields, each field escaped so that tabs, line ends and
// backslashes inside values survive a round trip.
#ifndef VMC_SIM_VBOX_RECORD_TEXT_H
#define VMC_SIM_VBOX_RECORD_TEXT_H

#include <string>
#include <vector>

namespace vboxsim {

std::string escape_field(const std::string& s);
std::string unescape_field(const std::string& s);

// Joins key and fields into one line (without the line end).
std::string format_record(const std::vector<std::string>& fields);
// Splits one line back into its fields (key first).
std::vector<std::string> parse_record(const std::string& line);

// Reads a whole file; false when it cannot be opened.
bool read_text_file(const std::string& path, std::string& text);
// Writes through a temporary file in the same folder and a rename, so readers
// see the old or the new content, never a mix.
bool write_file_atomic(const std::string& path, const std::string& text);

}  // namespace vboxsim

#endif
