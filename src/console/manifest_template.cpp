/*
 * Builds the text of the two files a new package starts with. Only the package name varies: in the
 * manifest it passes through yaml_quoted, so no character in it can change the YAML structure, and
 * in the initialiser it stands in a comment.
 */
#include "console/manifest_template.h"

#include "manifest/utf8_text.h"

namespace kpa::console {

namespace {

// `text` (UTF-8) as a YAML double-quoted scalar that loads back as the same text whatever it
// holds: control characters escaped, and the line breaks YAML knows beyond ASCII (NEL, LS, PS),
// which a quoted scalar would otherwise fold.
std::string yaml_quoted(std::string_view text) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        // Reads ahead without passing the end: a missing byte counts as 0, which matches none of
        // the ranges below, so a cut-off sequence is copied as it stands.
        const auto next = [&](std::size_t ahead) {
            return i + ahead < text.size() ? static_cast<unsigned char>(text[i + ahead]) : 0;
        };
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += text[i];
        } else if (byte < 0x20 || byte == 0x7F) {
            out += std::string("\\x") + digits[byte >> 4] + digits[byte & 0xF];
        } else if (byte == 0xC2 && next(1) >= 0x80 && next(1) <= 0x9F) {
            // U+0080 to U+009F are C2 followed by a byte equal to the code point, so that byte
            // alone gives the escape: C2 85 (NEL) becomes \x85. The extra step skips the second
            // byte.
            out += std::string("\\x") + digits[next(1) >> 4] + digits[next(1) & 0xF];
            ++i;
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            out += next(2) == 0xA8 ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out + "\"";
}

}  // namespace

// For clock the description is "CHANGE ME: what clock does". It is joined first and quoted as a
// whole, since a colon and a space would end a plain YAML scalar. The mark goes between quotes
// unescaped in compatible_devices, so it must stay free of quotes and backslashes.
std::string manifest_template(std::string_view name) {
    const std::string mark(placeholder_mark);
    return "# The manifest of the application: what a device shows of it and what it needs.\n"
           "# The application reads every value as a constant of its module `manifest`\n"
           "# (manifest.NAME, manifest.VERSION, ...). Replace each value marked " +
           mark +
           " before you publish.\n"
           "\n"
           "application:\n"
           "  # Required: the name a device shows.\n"
           "  name: " +
           yaml_quoted(name) +
           "\n"
           "  # Required: one line that says what it does.\n"
           "  description: " +
           yaml_quoted(mark + ": what " + std::string(name) + " does") +
           "\n"
           "  # Required: this release's version.\n"
           "  version: \"0.1.0\"\n"
           "\n"
           "system_requirements:\n"
           "  # Required: the oldest system version it runs on (" +
           mark +
           ").\n"
           "  minimum_version: 1\n"
           "  # Required: the devices it runs on.\n"
           "  compatible_devices: [\"" +
           mark +
           "\"]\n"
           "\n"
           "# Optional: constants of the application's own, each as manifest.KEY in upper case.\n"
           "attributes:\n"
           "  refresh_seconds: 30\n"
           "\n"
           "# Optional: what goes into the archive; without it, every file of the folder.\n"
           "# Paths are relative to this folder; manifest.yml always goes in.\n"
           "# files:\n"
           "#   include: [.]\n"
           "#   exclude: [tests]\n";
}

std::string initialiser_template(std::string_view name) {
    // A raw line break in the name would end the Python comment and turn the rest into code, so
    // the name is not inserted directly.
    return "# The package's initialiser: `import " + manifest::shown_text(name) +
           "` on the device runs it first.\n";
}

}  // namespace kpa::console
