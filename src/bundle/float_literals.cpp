#include "bundle/float_literals.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <system_error>

namespace kpa::bundle {
namespace {

// The compiler's misses measured 1 to 6 units in the last place; a constant further away is
// another number of the module.
constexpr std::uint64_t nearby_units = 64;

// Constant tuples nest only as deep as the source's own parentheses.
constexpr int deepest_tuple = 64;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_name_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           static_cast<unsigned char>(c) >= 0x80;
}

bool is_string_prefix(std::string_view name) {
    if (name.size() > 2) {
        return false;
    }
    bool raw = false;
    bool other = false;
    for (const char c : name) {
        const char lower = static_cast<char>(c | 0x20);
        if (lower == 'r' && !raw) {
            raw = true;
        } else if ((lower == 'b' || lower == 'f' || lower == 'u') && !other) {
            other = true;
        } else {
            return false;
        }
    }
    return true;
}

class SourceScanner {
public:
    explicit SourceScanner(std::string_view source) : source_(source) {}

    std::vector<FloatLiteral> scan() {
        while (at_ < source_.size()) {
            const char c = source_[at_];
            if (c == '\n' || c == '\r') {
                newline();
            } else if (c == '#') {
                while (at_ < source_.size() && source_[at_] != '\n' && source_[at_] != '\r') {
                    ++at_;
                }
            } else if (c == '"' || c == '\'') {
                skip_string();
            } else if (is_digit(c) || (c == '.' && is_digit(peek(1)))) {
                number();
            } else if (is_name_char(c)) {
                const std::size_t start = at_;
                while (at_ < source_.size() && is_name_char(source_[at_])) {
                    ++at_;
                }
                const std::string_view name = source_.substr(start, at_ - start);
                if ((peek(0) == '"' || peek(0) == '\'') && is_string_prefix(name)) {
                    skip_string();
                }
            } else {
                ++at_;
            }
        }
        return std::move(found_);
    }

private:
    char peek(std::size_t ahead) const {
        return at_ + ahead < source_.size() ? source_[at_ + ahead] : '\0';
    }

    // LF, CR LF and a lone CR each end a line.
    void newline() {
        if (source_[at_] == '\r' && peek(1) == '\n') {
            ++at_;
        }
        ++at_;
        ++line_;
    }

    void skip_string() {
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
            } else if (c == quote && (!triple || (peek(1) == quote && peek(2) == quote))) {
                at_ += triple ? 3 : 1;
                return;
            } else {
                ++at_;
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
        if ((peek(0) | 0x20) == 'j') {
            ++at_;
            return;
        }
        if (is_float) {
            found_.push_back({line_, std::string(source_.substr(start, at_ - start))});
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

bool read_object(MpyReader& reader, std::vector<std::string>& floats, int depth) {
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
            if (depth >= deepest_tuple || !read_object(reader, floats, depth + 1)) {
                return false;
            }
        }
        return true;
    }
    const auto content = reader.take(*length);
    if (!content) {
        return false;
    }
    if (*kind == float_object) {
        floats.emplace_back(*content);
    }
    // Texts and bytes end in a NUL the length does not count.
    return (*kind != text_object && *kind != bytes_object) || reader.take(1).has_value();
}

std::uint64_t ordered_bits(double value) { return std::bit_cast<std::uint64_t>(value); }

}  // namespace

std::vector<FloatLiteral> float_literals(std::string_view source) {
    return SourceScanner(source).scan();
}

std::optional<std::vector<std::string>> mpy_float_constants(std::string_view mpy) {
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
    std::vector<std::string> floats;
    for (std::size_t object = 0; object < *objects; ++object) {
        if (!read_object(reader, floats, 0)) {
            return std::nullopt;
        }
    }
    return floats;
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

std::vector<ChangedFloat> changed_float_literals(std::string_view source, std::string_view mpy) {
    const auto constants = mpy_float_constants(mpy);
    if (!constants) {
        return {};
    }
    struct Constant {
        std::uint64_t bits;
        const std::string* text;
    };
    std::vector<Constant> values;
    for (const std::string& text : *constants) {
        const auto value = float_value(text);
        // A literal is never negative: the compiler stores what the minus sign applies to.
        if (value && !std::isnan(*value) && !std::signbit(*value)) {
            values.push_back({ordered_bits(*value), &text});
        }
    }
    // Sorted, so that a module of many thousand floats takes no longer than reading it.
    std::sort(values.begin(), values.end(),
              [](const Constant& a, const Constant& b) { return a.bits < b.bits; });
    std::vector<ChangedFloat> changed;
    for (FloatLiteral& literal : float_literals(source)) {
        const auto value = float_value(literal.text);
        if (!value) {
            continue;
        }
        const std::uint64_t bits = ordered_bits(*value);
        const auto above = std::lower_bound(
            values.begin(), values.end(), bits,
            [](const Constant& constant, std::uint64_t wanted) { return constant.bits < wanted; });
        if (above != values.end() && above->bits == bits) {
            continue;
        }
        const Constant* nearest = nullptr;
        if (above != values.end() && above->bits - bits <= nearby_units) {
            nearest = &*above;
        }
        if (above != values.begin()) {
            const Constant& below = *std::prev(above);
            if (bits - below.bits <= nearby_units &&
                (nearest == nullptr || bits - below.bits < nearest->bits - bits)) {
                nearest = &below;
            }
        }
        if (nearest != nullptr) {
            changed.push_back({std::move(literal), *nearest->text});
        }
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
    return "The compiled file holds " + changed.stored + " for the float " + changed.literal.text +
           " (the carried compiler does not keep it exactly); write float('" + exact +
           "') to keep it exact";
}

}  // namespace kpa::bundle
