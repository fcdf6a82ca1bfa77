/*
 * Rewrites a MicroPython traceback so that its frames name files of the package, and returns the
 * same frames as data. The text is taken line by line: a line that reads as a frame is parsed, its
 * file is matched against the package's entries, and it is written out again from the parsed
 * parts; other lines are copied unchanged. A name that fits several entries is not guessed at but
 * listed with its candidates.
 */
#include "tryout/traceback.h"

#include <algorithm>
#include <charconv>

namespace kpa::tryout {

namespace {

// Compiled entries are shown under their source's name: "lib/face.mpy" becomes "lib/face.py".
std::string source_name(std::string_view entry) {
    std::string name(entry);
    if (name.ends_with(".mpy")) {
        name.replace(name.size() - 4, 4, ".py");
    }
    return name;
}

std::string_view base_name(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::vector<std::string> entries_named(std::string_view base,
                                       const std::vector<std::string>& entries) {
    std::vector<std::string> found;
    for (const std::string& entry : entries) {
        std::string source = source_name(entry);
        // A module present as both .mpy and .py comes down to one source name and must count once,
        // or named_frame would take it for ambiguous.
        if (base_name(source) == base &&
            std::find(found.begin(), found.end(), source) == found.end()) {
            found.push_back(std::move(source));
        }
    }
    // Sorted so that the candidates do not depend on the order of the entries.
    std::sort(found.begin(), found.end());
    return found;
}

Frame named_frame(std::string_view file, std::string_view package,
                  const std::vector<std::string>& entries) {
    Frame frame;
    const std::string root = "/lib/" + std::string(package) + "/";
    // A full path settles the file without a search: for the package "clock",
    // "/lib/clock/lib/face.py" becomes "lib/face.py".
    if (file.starts_with(root)) {
        frame.file = file.substr(root.size());
        return frame;
    }
    std::vector<std::string> found = entries_named(base_name(file), entries);
    if (found.size() == 1) {
        frame.file = found.front();
        return frame;
    }
    // With no match or several, the name stays as the traceback gave it.
    frame.file = file;
    if (found.size() > 1) {
        frame.candidates = std::move(found);
    }
    return frame;
}

std::optional<int> number_at(std::string_view text) {
    int number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Parsing stops at the first character that is no digit, so "3, in <module>" gives 3; text
    // without a leading number gives none.
    return error == std::errc() && end != text.data() ? std::optional(number) : std::nullopt;
}

// '  File "face.py", line 3, in <module>' as its file, line and function; none for another line.
std::optional<Frame> frame_line(std::string_view line, std::string_view package,
                                const std::vector<std::string>& entries) {
    constexpr std::string_view start = "  File \"";
    constexpr std::string_view line_label = "\", line ";
    if (!line.starts_with(start)) {
        return std::nullopt;
    }
    const std::size_t file_end = line.find(line_label, start.size());
    if (file_end == std::string_view::npos) {
        return std::nullopt;
    }
    Frame frame = named_frame(line.substr(start.size(), file_end - start.size()), package, entries);
    const std::string_view rest = line.substr(file_end + line_label.size());
    frame.line = number_at(rest);
    // The function's name is optional; the 5 skips ", in " itself.
    if (const std::size_t in = rest.find(", in "); in != std::string_view::npos) {
        frame.function = rest.substr(in + 5);
    }
    return frame;
}

std::string frame_text(const Frame& frame) {
    std::string text = "  File \"" + frame.file + "\"";
    if (frame.line) {
        text += ", line " + std::to_string(*frame.line);
    }
    if (!frame.function.empty()) {
        text += ", in " + frame.function;
    }
    if (!frame.candidates.empty()) {
        text += "  (one of";
        for (const std::string& candidate : frame.candidates) {
            text += " " + candidate;
        }
        text += ")";
    }
    return text;
}

}  // namespace

NamedTraceback name_frames(std::string_view traceback, std::string_view package,
                           const std::vector<std::string>& entries) {
    NamedTraceback named;
    while (!traceback.empty()) {
        const std::size_t end = traceback.find('\n');
        const std::string_view line = traceback.substr(0, end);
        traceback = end == std::string_view::npos ? std::string_view() : traceback.substr(end + 1);
        if (std::optional<Frame> frame = frame_line(line, package, entries)) {
            // The text has to be made before the frame is moved into the list.
            named.text += frame_text(*frame);
            named.frames.push_back(std::move(*frame));
        } else {
            named.text += line;
        }
        // Each line gets a newline, even a last one that came without.
        named.text += "\n";
    }
    return named;
}

}  // namespace kpa::tryout
