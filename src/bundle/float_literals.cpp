#include "bundle/float_literals.h"

#include <bit>
#include <charconv>
#include <cstdint>
#include <limits>
#include <set>
#include <system_error>

namespace kpa::bundle {
namespace {

// Constant tuples nest only as deep as the source's own parentheses.
constexpr int deepest_tuple = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

// Whether `digits` is digits with single underscores between them, as a literal's digit part is.
bool is_digit_part(std::string_view digits) {
    if (digits.empty() || digits.front() == '_' || digits.back() == '_' ||
        digits.find("__") != std::string_view::npos) {
        return false;
    }
    for (const char c : digits) {
        if (!is_digit(c) && c != '_') {
            return false;
        }
    }
    return true;
}

// Whether `text` is a float or imaginary literal as the language writes one, so that a text the
// scan took for one but is not never reaches a module that is compiled.
bool is_number_literal(std::string_view text) {
    if (!text.empty() && (text.back() | 0x20) == 'j') {
        text.remove_suffix(1);
    }
    const std::size_t exponent = text.find_first_of("eE");
    if (exponent != std::string_view::npos) {
        std::string_view power = text.substr(exponent + 1);
        if (!power.empty() && (power.front() == '+' || power.front() == '-')) {
            power.remove_prefix(1);
        }
        if (!is_digit_part(power)) {
            return false;
        }
        text = text.substr(0, exponent);
    }
    const std::size_t point = text.find('.');
    if (point == std::string_view::npos) {
        return is_digit_part(text);
    }
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction = text.substr(point + 1);
    return (whole.empty() || is_digit_part(whole)) &&
           (fraction.empty() || is_digit_part(fraction)) && !(whole.empty() && fraction.empty());
}

// A string prefix: whether it is one, and whether its string is an f-string.
struct StringPrefix {
    bool is_prefix = false;
    bool formatted = false;
};

StringPrefix string_prefix(std::string_view name) {
    if (name.size() > 2) {
        return {};
    }
    bool raw = false;
    bool other = false;
    bool formatted = false;
    for (const char c : name) {
        const char lower = static_cast<char>(c | 0x20);
        if (lower == 'r' && !raw) {
            raw = true;
        } else if ((lower == 'b' || lower == 'f' || lower == 'u') && !other) {
            other = true;
            formatted = lower == 'f';
        } else {
            return {};
        }
    }
    return {true, formatted};
}

class SourceScanner {
public:
    explicit SourceScanner(std::string_view source) : source_(source) {}

    std::vector<FloatLiteral> scan() {
        while (at_ < source_.size()) {
            token();
        }
        return std::move(found_);
    }

private:
    char peek(std::size_t ahead) const {
        return at_ + ahead < source_.size() ? source_[at_ + ahead] : '\0';
    }

    // One token, or one character that starts none, from at_.
    void token() {
        const char c = source_[at_];
        if (c == '\n' || c == '\r') {
            newline();
        } else if (c == '#') {
            while (at_ < source_.size() && source_[at_] != '\n' && source_[at_] != '\r') {
                ++at_;
            }
        } else if (c == '"' || c == '\'') {
            skip_string(false);
        } else if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
            number();
        } else if (is_name_char(c)) {
            const std::size_t start = at_;
            while (at_ < source_.size() && is_name_char(source_[at_])) {
                ++at_;
            }
            const StringPrefix prefix = string_prefix(source_.substr(start, at_ - start));
            if ((peek(0) == '"' || peek(0) == '\'') && prefix.is_prefix) {
                skip_string(prefix.formatted);
            }
        } else {
            ++at_;
        }
    }

    // LF, CR LF and a lone CR each end a line.
    void newline() {
        if (source_[at_] == '\r' && peek(1) == '\n') {
            ++at_;
        }
        ++at_;
        ++line_;
    }

    bool closes(char quote, bool triple) const {
        return source_[at_] == quote && (!triple || (peek(1) == quote && peek(2) == quote));
    }

    // A string from its opening quote; an f-string's replacement fields are code, whose literals
    // the compiler compiles as any others.
    void skip_string(bool formatted) {
        const char quote = source_[at_];
        const bool triple = peek(1) == quote && peek(2) == quote;
        at_ += triple ? 3 : 1;
        while (at_ < source_.size()) {
            const char c = source_[at_];
            if (c == '\\') {
                ++at_;
                if (at_ < source_.size() && (source_[at_] == '\n' || source_[at_] == '\r')) {
                    newline();
                } else {
                    ++at_;
                }
            } else if (c == '\n' || c == '\r') {
                if (!triple) {
                    return;  // not closed: the compiler says so
                }
                newline();
            } else if (closes(quote, triple)) {
                at_ += triple ? 3 : 1;
                return;
            } else if (formatted && c == '{' && peek(1) != '{') {
                ++at_;
                replacement_field(quote, triple);
            } else {
                at_ += formatted && (c == '{' || c == '}') && peek(1) == c ? 2 : 1;
            }
        }
    }

    // The code of a replacement field, up to its closing brace, or to its conversion or the
    // formatting after its colon, which hold no code of their own worth reading; stops before the
    // f-string's closing quote or, outside a triple-quoted one, its line's end.
    void replacement_field(char quote, bool triple) {
        int depth = 0;
        while (at_ < source_.size()) {
            const char c = source_[at_];
            if (closes(quote, triple) || (!triple && (c == '\n' || c == '\r'))) {
                return;
            }
            if (c == '(' || c == '[' || c == '{') {
                ++depth;
            } else if ((c == ')' || c == ']' || c == '}') && depth > 0) {
                --depth;
            } else if (c == '}' || (depth == 0 && (c == ':' || (c == '!' && peek(1) != '=')))) {
                break;
            } else if (c != '#') {
                token();
                continue;
            }
            ++at_;
        }
        // The conversion and the formatting, nested fields and all, to the field's own brace.
        for (int open = 0; at_ < source_.size() && !closes(quote, triple);) {
            const char c = source_[at_];
            if (!triple && (c == '\n' || c == '\r')) {
                return;
            }
            if (triple && (c == '\n' || c == '\r')) {
                newline();
                continue;
            }
            ++at_;
            if (c == '{') {
                ++open;
            } else if (c == '}' && open-- == 0) {
                return;
            }
        }
    }

    void skip_digits(bool hex = false) {
        while (at_ < source_.size()) {
            const char c = source_[at_];
            const char lower = static_cast<char>(c | 0x20);
            if (!(is_digit(c) || c == '_' || (hex && lower >= 'a' && lower <= 'f'))) {
                return;
            }
            ++at_;
        }
    }

    void number() {
        const std::size_t start = at_;
        const char base = static_cast<char>(peek(1) | 0x20);
        if (source_[at_] == '0' && (base == 'x' || base == 'o' || base == 'b')) {
            at_ += 2;
            skip_digits(true);
            return;
        }
        skip_digits();
        bool is_float = false;
        if (peek(0) == '.') {
            is_float = true;
            ++at_;
            skip_digits();
        }
        if ((peek(0) | 0x20) == 'e' &&
            (is_digit(peek(1)) || ((peek(1) == '+' || peek(1) == '-') && is_digit(peek(2))))) {
            is_float = true;
            at_ += is_digit(peek(1)) ? 1 : 2;
            skip_digits();
        }
        const bool imaginary = (peek(0) | 0x20) == 'j';
        if (imaginary) {
            ++at_;
        }
        const std::string_view text = source_.substr(start, at_ - start);
        if ((is_float || imaginary) && is_number_literal(text)) {
            found_.push_back({line_, std::string(text), imaginary});
        }
    }

    std::string_view source_;
    std::size_t at_ = 0;
    int line_ = 1;
    std::vector<FloatLiteral> found_;
};

// The pieces of an .mpy file this reads, each refusing to read past its end.
class MpyReader {
public:
    explicit MpyReader(std::string_view bytes) : bytes_(bytes) {}

    std::optional<unsigned char> byte() {
        if (at_ >= bytes_.size()) {
            return std::nullopt;
        }
        return static_cast<unsigned char>(bytes_[at_++]);
    }

    // Seven bits a byte, the most significant first, the top bit set on all but the last.
    std::optional<std::size_t> count() {
        std::size_t value = 0;
        for (;;) {
            const auto next = byte();
            if (!next || value > (std::numeric_limits<std::size_t>::max() >> 7)) {
                return std::nullopt;
            }
            value = (value << 7) | (*next & 0x7F);
            if ((*next & 0x80) == 0) {
                return value;
            }
        }
    }

    std::optional<std::string_view> take(std::size_t length) {
        if (length > bytes_.size() - at_) {
            return std::nullopt;
        }
        const std::string_view piece = bytes_.substr(at_, length);
        at_ += length;
        return piece;
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// The kinds of constant an .mpy file stores, by their tag.
enum ObjectKind : unsigned char {
    function_table = 0,
    none_object = 1,
    false_object = 2,
    true_object = 3,
    ellipsis_object = 4,
    text_object = 5,
    bytes_object = 6,
    integer_object = 7,
    float_object = 8,
    complex_object = 9,
    tuple_object = 10,
};

bool read_object(MpyReader& reader, std::vector<std::string>& numbers, int depth) {
    const auto kind = reader.byte();
    if (!kind) {
        return false;
    }
    if (*kind <= ellipsis_object) {
        return true;
    }
    const auto length = reader.count();
    if (!length || *kind > tuple_object) {
        return false;
    }
    if (*kind == tuple_object) {
        for (std::size_t item = 0; item < *length; ++item) {
            if (depth >= deepest_tuple || !read_object(reader, numbers, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    const auto content = reader.take(*length);
    if (!content) {
        return false;
    }
    if (*kind == float_object || *kind == complex_object) {
        numbers.emplace_back(*content);
    }
    // Texts and bytes end in a NUL the length does not count.
    return (*kind != text_object && *kind != bytes_object) || reader.take(1).has_value();
}

// The value a literal or constant stands for: for an imaginary one, its imaginary part, as an
// imaginary literal compiles to a complex with no real part; none for other texts.
std::optional<double> number_value(std::string_view text, bool imaginary) {
    if (!imaginary) {
        return float_value(text);
    }
    if (text.empty() || (text.back() | 0x20) != 'j') {
        return std::nullopt;
    }
    return float_value(text.substr(0, text.size() - 1));
}

// The same double, -0.0 and 0.0 told apart.
bool same_bits(double a, double b) {
    return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Every float or imaginary literal has a digit just before a point, an exponent or a j, or a point
// just before a digit: a source with none of these, as most are, holds none and is not scanned.
bool may_hold_float_literal(std::string_view source) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    for (std::size_t at = 0; at + 1 < source.size(); ++at) {
        const char next = source[at + 1];
        if ((digit(source[at]) &&
             (next == '.' || next == 'e' || next == 'E' || next == 'j' || next == 'J')) ||
            (source[at] == '.' && digit(next))) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<FloatLiteral> float_literals(std::string_view source) {
    if (!may_hold_float_literal(source)) {
        return {};
    }
    return SourceScanner(source).scan();
}

std::optional<std::vector<std::string>> mpy_number_constants(std::string_view mpy) {
    MpyReader reader(mpy);
    const auto magic = reader.byte();
    const auto version = reader.byte();
    if (magic != 'M' || version != 6 || !reader.take(2)) {
        return std::nullopt;
    }
    const auto qstrs = reader.count();
    const auto objects = reader.count();
    if (!qstrs || !objects) {
        return std::nullopt;
    }
    for (std::size_t qstr = 0; qstr < *qstrs; ++qstr) {
        const auto length = reader.count();
        if (!length) {
            return std::nullopt;
        }
        // An odd length is the number of one of the runtime's own names: nothing follows.
        if ((*length & 1) == 0 && !reader.take((*length >> 1) + 1)) {
            return std::nullopt;
        }
    }
    std::vector<std::string> numbers;
    for (std::size_t object = 0; object < *objects; ++object) {
        if (!read_object(reader, numbers, 0)) {
            return std::nullopt;
        }
    }
    return numbers;
}

std::optional<double> float_value(std::string_view text) {
    std::string digits;
    for (const char c : text) {
        if (c != '_') {
            digits += c;
        }
    }
    double value = 0;
    const char* const end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    if (stop != end || digits.empty()) {
        return std::nullopt;
    }
    if (error == std::errc::result_out_of_range) {
        // Too large or too small for a double: the parser's own result is inf or zero.
        const std::size_t exponent = digits.find_first_of("eE");
        const bool tiny = exponent != std::string::npos && exponent + 1 < digits.size() &&
                          digits[exponent + 1] == '-';
        const double magnitude = tiny ? 0.0 : std::numeric_limits<double>::infinity();
        return digits.front() == '-' ? -magnitude : magnitude;
    }
    if (error != std::errc{}) {
        return std::nullopt;
    }
    return value;
}

std::string literal_probe(const std::vector<std::string>& texts) {
    std::string probe = "P = (\n";
    for (const std::string& text : texts) {
        probe += text + ",\n";
    }
    return probe + ")\n";
}

std::optional<std::map<std::string, std::string>> probed_literals(
    const std::vector<std::string>& texts, std::string_view probe_mpy) {
    const auto constants = mpy_number_constants(probe_mpy);
    if (!constants || constants->size() != texts.size()) {
        return std::nullopt;
    }
    std::map<std::string, std::string> compiled;
    for (std::size_t at = 0; at < texts.size(); ++at) {
        compiled.emplace(texts[at], (*constants)[at]);
    }
    return compiled;
}

std::vector<ChangedFloat> changed_float_literals(
    std::string_view source, std::string_view mpy,
    const std::map<std::string, std::string>& compiled) {
    const auto constants = mpy_number_constants(mpy);
    if (!constants) {
        return {};
    }
    const std::set<std::string_view> held(constants->begin(), constants->end());
    std::vector<ChangedFloat> changed;
    for (FloatLiteral& literal : float_literals(source)) {
        const auto stored = compiled.find(literal.text);
        if (stored == compiled.end() || !held.contains(stored->second)) {
            continue;
        }
        const auto written = number_value(literal.text, literal.imaginary);
        const auto kept = number_value(stored->second, literal.imaginary);
        if (!written || !kept || same_bits(*written, *kept)) {
            continue;
        }
        changed.push_back({std::move(literal), stored->second});
    }
    return changed;
}

std::string changed_float_note(const ChangedFloat& changed) {
    std::string exact;
    for (const char c : changed.literal.text) {
        if (c != '_') {
            exact += c;
        }
    }
    if (changed.literal.imaginary) {
        exact.pop_back();
        return "The compiled file holds " + changed.stored + " for the imaginary number " +
               changed.literal.text +
               " (the carried compiler does not keep it exactly); write complex(0, float('" +
               exact + "')) to keep it exact";
    }
    return "The compiled file holds " + changed.stored + " for the float " + changed.literal.text +
           " (the carried compiler does not keep it exactly); write float('" + exact +
           "') to keep it exact";
}

}  // namespace kpa::bundle
