/*
 * Turns the bytes of a compiled MicroPython module into a list of names and values by following
 * its code symbolically, so nothing in the module is executed. module_constants checks the header,
 * then one Reader moves forward through the name table, the object table and the top-level code.
 * That order is fixed, because each part starts where the one before it ends. The Evaluator then
 * steps through the code with a stack of source texts, looking names and constants up in the
 * tables by index. Malformed or unexpected input ends in an Error thrown from the Reader that met
 * it, with its byte position.
 */
#include "contents/mpy_file.h"

#include <cstdint>
#include <iterator>
#include <utility>

#include "contents/mpy_static_qstrs.h"
#include "host/error.h"
#include "manifest/manifest_value.h"
#include "manifest/python_literal.h"
#include "manifest/utf8_text.h"

namespace kpa::contents {

namespace {

using host::Error;

// Only the major version is compared with this, so files of 6.1 pass as well as files of 6.
constexpr int supported_version = 6;

// The kinds of constant objects, numbered as the format numbers them.
enum ObjectKind : unsigned char {
    // The members after this one count up from 0, so tuple_object is 10. Their order is part of
    // the format and must not change. read_object has no case for function_table, so a file
    // holding one is refused.
    function_table = 0,
    none_object,
    false_object,
    true_object,
    ellipsis_object,
    str_object,
    bytes_object,
    int_object,
    float_object,
    complex_object,
    tuple_object,
};

// The top-level opcodes a module of constants uses.
enum Opcode : unsigned char {
    load_const_string = 0x10,
    load_name = 0x11,
    store_name = 0x16,
    load_const_small_int = 0x22,
    load_const_obj = 0x23,
    build_tuple = 0x2a,
    build_list = 0x2b,
    build_map = 0x2c,
    build_set = 0x2d,
    call_function = 0x34,
    load_const_false = 0x50,
    load_const_none = 0x51,
    load_const_true = 0x52,
    store_map = 0x62,
    return_value = 0x63,
    // The 64 opcodes from here to small_int_last carry a small integer in the opcode itself and
    // take no operand.
    small_int_first = 0x70,
    small_int_last = 0xaf,
};
// Subtracted after small_int_first, so 0x70 stands for -16, 0x80 for 0 and 0xaf for 47.
constexpr int small_int_excess = 16;

// Deeper tuples than this are not what a generator writes.
constexpr int deepest_tuple = 32;

// A value on the evaluation stack. A text keeps its content, so that it is quoted as it stands
// (alone or inside a list); a name stands where a call will take it.
struct StackValue {
    // A literal is finished source text and is shown unchanged. Text and bytes hold raw content
    // that still needs quoting, and a dict stays open so that later opcodes can add pairs to it.
    enum class Kind { literal, text, bytes, name, dict } kind = Kind::literal;
    std::string content;               // the literal, the content of a text or bytes, or the name
    std::vector<std::string> entries;  // a dict's "key: value" pairs, while it is built
};

StackValue literal(std::string text) { return {StackValue::Kind::literal, std::move(text), {}}; }

std::string quoted(const std::string& text, manifest::LiteralContext context) {
    return manifest::format_manifest_value(manifest::ManifestValue{text}, context);
}

// Quoting happens here and not when a value is pushed, because the same text may be written
// differently alone and inside a container; the context says which applies.
std::string shown(const StackValue& value, manifest::LiteralContext context) {
    switch (value.kind) {
        case StackValue::Kind::text:
            return quoted(value.content, context);
        case StackValue::Kind::bytes:
            return manifest::format_manifest_value(
                manifest::ManifestValue{manifest::Binary{value.content}}, context);
        case StackValue::Kind::dict: {
            std::string text;
            for (const std::string& entry : value.entries) {
                // An entry holds at least its colon, so the text is empty only before the first
                // one and no comma leads the list.
                text += (text.empty() ? "" : ", ") + entry;
            }
            return "{" + text + "}";
        }
        // Callers get their values from pop, which refuses names, or from read_object, which makes
        // none, so the content here is a finished literal.
        default:
            return value.content;
    }
}

std::string nested(const StackValue& value) {
    return shown(value, manifest::LiteralContext::nested);
}

// Gives two digits even for small values: 10 becomes 0x0a. Bits above the low eight are dropped.
std::string hex_byte(unsigned value) {
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[(value >> 4) & 0xF] + digits[value & 0xF];
}

// Whether `text` is what float() reads as a number: digits with a point or exponent, or inf/nan.
bool is_float_text(std::string_view text) {
    std::size_t at = 0;
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
        ++at;
    }
    // The sign is cut off first, so "-inf" and "NaN" both match the words below.
    const std::string lower = manifest::ascii_lower(text.substr(at));
    if (lower == "inf" || lower == "infinity" || lower == "nan") {
        return true;
    }
    // Means a digit was seen since the start or since the exponent, whichever came later.
    bool digits = false;
    bool point = false;
    bool exponent = false;
    for (std::size_t i = 0; i < lower.size(); ++i) {
        const char c = lower[i];
        if (c >= '0' && c <= '9') {
            digits = true;
        } else if (c == '.' && !point && !exponent) {
            point = true;
        } else if (c == 'e' && digits && !exponent) {
            // Clearing the flag makes the exponent need digits of its own: "1e-05" passes, since 0
            // and 5 set it again after the sign is skipped, while "1e" ends with it false.
            exponent = true;
            digits = false;
            if (i + 1 < lower.size() && (lower[i + 1] == '-' || lower[i + 1] == '+')) {
                ++i;
            }
        } else {
            return false;
        }
    }
    return digits;
}

// A forward-only cursor over bytes it does not own, so they must outlive it. The position never
// passes the end, which is why the subtractions in take and count cannot wrap around.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}

    std::size_t position() const { return at_; }
    bool at_end() const { return at_ >= bytes_.size(); }

    unsigned char byte() {
        if (at_end()) {
            fail("ends early");
        }
        // The cast keeps bytes from 0x80 up positive where char is signed; the bit tests of the
        // callers rely on that.
        return static_cast<unsigned char>(bytes_[at_++]);
    }

    std::string_view take(std::size_t count) {
        // Compares with what is left instead of adding to the position, because a huge count could
        // overflow the sum and slip past the check.
        if (count > bytes_.size() - at_) {
            fail("ends early");
        }
        const std::string_view part = bytes_.substr(at_, count);
        at_ += count;
        return part;
    }

    // An unsigned number in 7-bit groups, most significant first.
    std::size_t uint() {
        std::size_t value = 0;
        for (int groups = 0;; ++groups) {
            // Five groups give at most 35 bits; a sixth is refused before its byte is read. The
            // bytes 0x81 0x00 give (1 << 7) | 0, which is 128.
            if (groups == 5) {
                fail("holds a number too large for a module of constants");
            }
            const unsigned char b = byte();
            value = (value << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) {
                return value;
            }
        }
    }

    // A count of things that each take at least one more byte: never more than are left.
    std::size_t count() {
        const std::size_t value = uint();
        // Keeps a short file from claiming billions of items: loops over the result are bounded by
        // the size of the input.
        if (value > bytes_.size() - at_) {
            fail("claims " + std::to_string(value) + " items, more than its bytes can hold");
        }
        return value;
    }

    // The position reported is that of the next unread byte, so it lies just after the item that
    // caused the failure.
    [[noreturn]] void fail(const std::string& reason) const {
        throw Error("not a module of constants: at byte " + std::to_string(at_) + " it " + reason);
    }

private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

// Both lists are filled before the code is evaluated and stay unchanged from then on; the code
// refers to them by position, so the order of reading must be kept.
struct Tables {
    std::vector<std::string> qstrs;
    std::vector<StackValue> objects;
};

// The lowest bit tells two forms apart. A value of 11 is odd and names static name 5, found at
// index 4; a value of 10 is even and announces five bytes of text and a zero.
std::string read_qstr(Reader& reader) {
    const std::size_t value = reader.uint();
    if ((value & 1) != 0) {
        const std::size_t number = value >> 1;
        const auto names = static_qstrs();
        // Static names are numbered from 1, so 0 has to be refused before 1 is subtracted for the
        // index.
        if (number == 0 || number > names.size()) {
            reader.fail("names static name " + std::to_string(number) +
                        ", which no MicroPython has");
        }
        return std::string(names[number - 1]);
    }
    std::string text(reader.take(value >> 1));
    reader.byte();  // its terminating zero
    return text;
}

// Calls itself for the members of a tuple and returns the whole tuple as one literal, so the
// evaluator never sees its parts.
StackValue read_object(Reader& reader, int depth) {
    const unsigned char kind = reader.byte();
    switch (kind) {
        case none_object:
            return literal("None");
        case false_object:
            return literal("False");
        case true_object:
            return literal("True");
        case ellipsis_object:
            return literal("...");
        case tuple_object: {
            // The outermost object has depth 0, so 32 levels are read and the next is refused. A
            // nested tuple can cost as little as two bytes, and without this bound a small file
            // could exhaust the call stack.
            if (depth >= deepest_tuple) {
                reader.fail("nests tuples more than " + std::to_string(deepest_tuple) + " deep");
            }
            const std::size_t count = reader.count();
            std::string text = "(";
            for (std::size_t i = 0; i < count; ++i) {
                text += (i == 0 ? "" : ", ") + nested(read_object(reader, depth + 1));
            }
            // A tuple of one needs its comma, as in (1,), or it would read as a plain value in
            // parentheses; an empty one becomes ().
            return literal(text + (count == 1 ? ",)" : ")"));
        }
        case str_object:
        case bytes_object:
        case int_object:
        case float_object:
        case complex_object: {
            std::string content(reader.take(reader.uint()));
            // Numbers have no such zero after them. Skipping a byte there, or leaving one here,
            // would shift the reading of everything that follows.
            if (kind == str_object || kind == bytes_object) {
                reader.byte();  // its terminating zero
            }
            if (kind == str_object) {
                return {StackValue::Kind::text, std::move(content), {}};
            }
            if (kind == bytes_object) {
                return {StackValue::Kind::bytes, std::move(content), {}};
            }
            // Numbers are kept as the digits the compiler wrote; show them only if they are.
            for (const char c : content) {
                // The content goes into the output unquoted, so characters outside this set are
                // refused. The letters cover exponents, inf, nan and the imaginary suffix.
                if (!((c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' ||
                      c == 'E' || c == 'j' || c == 'n' || c == 'a' || c == 'i' || c == 'f')) {
                    reader.fail("holds a number that is not written in digits");
                }
            }
            return literal(kind == complex_object ? content + "j" : content);
        }
        default:
            reader.fail("holds a constant of kind " + std::to_string(kind) +
                        ", which a module of constants never holds");
    }
}

// The top-level code of the module: what follows its prelude, up to the end of its data.
std::string_view top_level_code(Reader& reader) {
    // The two lowest bits give the kind, 0 being bytecode, and the length starts at bit 3: a value
    // of 168 means bytecode of 21 bytes.
    const std::size_t kind_length = reader.uint();
    if ((kind_length & 3) != 0) {
        reader.fail("holds native code, not bytecode");
    }
    const std::string_view code = reader.take(kind_length >> 3);
    // A second Reader limited to this code, so that a prelude claiming too much fails at the end
    // of the code and does not run on into the bytes behind it.
    Reader prelude(code);
    // The byte that ends the signature, the first without its high bit, is consumed by the test
    // itself.
    while ((prelude.byte() & 0x80) != 0) {
        // the signature: nothing a module needs
    }
    std::size_t info_size = 0;
    std::size_t cell_count = 0;
    for (int shift = 0;; ++shift) {
        if (shift == 4) {
            prelude.fail("has a prelude too long for a module");
        }
        const unsigned char b = prelude.byte();
        // Each byte gives one bit to the cell count and six to the info size, lowest parts first.
        // A single byte 0x0a means no cells and 5 bytes of info; a second byte would add its six
        // bits from bit 6 up.
        cell_count |= static_cast<std::size_t>(b & 1) << shift;
        info_size |= static_cast<std::size_t>((b >> 1) & 0x3F) << (6 * shift);
        if ((b & 0x80) == 0) {
            break;
        }
    }
    // Both blocks lie between the prelude and the first opcode, so they must be passed before the
    // position marks where the code begins.
    prelude.take(info_size);
    prelude.take(cell_count);
    return code.substr(prelude.position());
}

// Runs the opcodes on source texts in place of real values. None of the opcodes it accepts jumps,
// so each step moves forward and the run ends at a return or with an Error. It serves for one run,
// which moves the result out.
class Evaluator {
public:
    Evaluator(const Tables& tables, std::string_view code) : tables_(tables), code_(code) {}

    std::vector<ModuleConstant> run() {
        while (true) {
            const unsigned char op = code_.byte();
            if (op >= small_int_first && op <= small_int_last) {
                // Opcode 0x83 gives 131 - 112 - 16, which is 3.
                push(std::to_string(static_cast<int>(op - small_int_first) - small_int_excess));
                continue;
            }
            switch (op) {
                case load_const_string:
                    stack_.push_back({StackValue::Kind::text, qstr(), {}});
                    break;
                case load_name:
                    stack_.push_back({StackValue::Kind::name, qstr(), {}});
                    break;
                case store_name:
                    store(qstr());
                    break;
                case load_const_small_int:
                    push(small_int());
                    break;
                case load_const_obj:
                    // The value is copied, because the code may load the same table entry again.
                    stack_.push_back(object());
                    break;
                case build_tuple:
                case build_list:
                case build_set:
                    build(op, code_.uint());
                    break;
                case build_map:
                    // The operand must still be read, or its bytes would be taken for the next
                    // opcode. The dict grows with each store_map, whatever size was announced.
                    code_.uint();  // the size it expects: only a hint
                    stack_.push_back({StackValue::Kind::dict, {}, {}});
                    break;
                case store_map: {
                    // Only the pair is taken; the dict stays below it on the stack, ready for the
                    // next pair.
                    const std::vector<StackValue> pair = pop(2);  // the value, then the key
                    if (stack_.empty() || stack_.back().kind != StackValue::Kind::dict) {
                        code_.fail("stores into a dict it has not built");
                    }
                    stack_.back().entries.push_back(nested(pair[1]) + ": " + nested(pair[0]));
                    break;
                }
                case call_function:
                    call(code_.uint());
                    break;
                case load_const_false:
                    push("False");
                    break;
                case load_const_none:
                    push("None");
                    break;
                case load_const_true:
                    push("True");
                    break;
                case return_value:
                    // Whatever is still on the stack is dropped, the returned value included, and
                    // code after this point is not looked at.
                    return std::move(constants_);
                default:
                    code_.fail("runs opcode " + hex_byte(op) +
                               ", which a module of constants never does");
            }
        }
    }

private:
    void push(std::string text) { stack_.push_back(literal(std::move(text))); }

    std::string qstr() {
        const std::size_t index = code_.uint();
        if (index >= tables_.qstrs.size()) {
            code_.fail("names name " + std::to_string(index) + " of " +
                       std::to_string(tables_.qstrs.size()));
        }
        return tables_.qstrs[index];
    }

    const StackValue& object() {
        const std::size_t index = code_.uint();
        if (index >= tables_.objects.size()) {
            code_.fail("names constant " + std::to_string(index) + " of " +
                       std::to_string(tables_.objects.size()));
        }
        return tables_.objects[index];
    }

    // A signed number in 7-bit groups, most significant first, its sign in the first group.
    std::string small_int() {
        // The single byte 0x7b has its sign bit set, so the value starts at -1, becomes -128 when
        // shifted and -5 with the low bits added. 64 needs two bytes, 0x80 0x40, since 0x40 alone
        // would be -64.
        unsigned char b = code_.byte();
        std::int64_t value = (b & 0x40) != 0 ? -1 : 0;
        for (int groups = 1;; ++groups) {
            value = static_cast<std::int64_t>(static_cast<std::uint64_t>(value) << 7) | (b & 0x7F);
            if ((b & 0x80) == 0) {
                return std::to_string(value);
            }
            // Nine groups are 63 bits, which still fit the 64-bit value with its sign.
            if (groups == 9) {
                code_.fail("holds an inline number too long");
            }
            b = code_.byte();
        }
    }

    // The top `count` values, in the order they were pushed; none of them a bare name.
    std::vector<StackValue> pop(std::size_t count) {
        // Must come before the iterators below are formed, since a larger count would reach in
        // front of the stack's first element.
        if (count > stack_.size()) {
            code_.fail("takes " + std::to_string(count) + " values from a stack of " +
                       std::to_string(stack_.size()));
        }
        std::vector<StackValue> values(std::make_move_iterator(stack_.end() - count),
                                       std::make_move_iterator(stack_.end()));
        stack_.resize(stack_.size() - count);
        for (const StackValue& value : values) {
            // A name is only good as the thing called, so a module with X = Y is refused here:
            // what Y holds is not looked up.
            if (value.kind == StackValue::Kind::name) {
                code_.fail("uses the name " + value.content + " as a value");
            }
        }
        return values;
    }

    void build(unsigned char op, std::size_t count) {
        const std::vector<StackValue> items = pop(count);
        std::string text;
        for (const StackValue& item : items) {
            text += (text.empty() ? "" : ", ") + nested(item);
        }
        if (op == build_tuple) {
            push("(" + text + (items.size() == 1 ? ",)" : ")"));
        } else if (op == build_list) {
            push("[" + text + "]");
        } else {
            // Empty braces would mean a dict, so an empty set is written as a call.
            push(items.empty() ? "set()" : "{" + text + "}");
        }
    }

    void call(std::size_t argument_word) {
        // The low byte counts positional arguments and the bits above it keyword ones: 0x102 would
        // be two positional and one keyword argument.
        if ((argument_word >> 8) != 0) {
            code_.fail("calls with keyword arguments");
        }
        // The arguments were pushed after the name, so they have to come off before the name is on
        // top.
        const std::vector<StackValue> arguments = pop(argument_word & 0xFF);
        if (stack_.empty() || stack_.back().kind != StackValue::Kind::name) {
            code_.fail("calls something that is not a name");
        }
        const std::string name = std::move(stack_.back().content);
        stack_.pop_back();
        // The generator writes each float as float('928.0'), which the device reads exactly.
        if (name == "float" && arguments.size() == 1 &&
            arguments[0].kind == StackValue::Kind::text && is_float_text(arguments[0].content)) {
            // Pushed as a literal without quotes, so float('2.5') shows as 2.5. A text that
            // is_float_text refuses is no error: the call is then shown as written.
            push(arguments[0].content);
            return;
        }
        // Any other call is kept as text and never made, so its result can stand inside a list or
        // be stored like any literal.
        std::string text = name + "(";
        for (std::size_t i = 0; i < arguments.size(); ++i) {
            text += (i == 0 ? "" : ", ") + nested(arguments[i]);
        }
        push(text + ")");
    }

    void store(const std::string& name) {
        std::string value = shown(pop(1)[0], manifest::LiteralContext::top);
        // A name set again keeps its first place: X = 1, Y = 2, X = 3 gives X = 3 and then Y = 2.
        for (ModuleConstant& constant : constants_) {
            if (constant.name == name) {
                constant.value = std::move(value);
                return;
            }
        }
        constants_.push_back({name, std::move(value)});
    }

    // Held by reference, so the tables must live until run returns.
    const Tables& tables_;
    Reader code_;
    std::vector<StackValue> stack_;
    std::vector<ModuleConstant> constants_;
};

}  // namespace

std::string version_text(const MpyHeader& header) {
    return std::to_string(header.version) +
           (header.sub_version == 0 ? "" : "." + std::to_string(header.sub_version));
}

MpyHeader read_mpy_header(std::string_view bytes) {
    if (bytes.size() < 4) {
        throw Error(bytes.empty() ? "empty, not a .mpy file"
                                  : "only " + std::to_string(bytes.size()) +
                                        " bytes long, too short for a .mpy header");
    }
    if (bytes[0] != 'M') {
        throw Error("does not start as a .mpy file (its first byte is " +
                    hex_byte(static_cast<unsigned char>(bytes[0])) + ", not 'M')");
    }
    const auto flags = static_cast<unsigned char>(bytes[2]);
    // The third byte is shared: its low two bits are the sub-version and the six above them the
    // architecture, so 0x0c means sub-version 0 and architecture 3.
    return {static_cast<unsigned char>(bytes[1]), flags & 3, flags >> 2,
            static_cast<unsigned char>(bytes[3])};
}

std::vector<ModuleConstant> module_constants(std::string_view bytes) {
    const MpyHeader header = read_mpy_header(bytes);
    if (header.version != supported_version) {
        throw Error("a .mpy file of version " + version_text(header) + ", not " +
                    std::to_string(supported_version));
    }
    Reader reader(bytes);
    // Passes the header, which was checked above, and keeps reported positions counted from the
    // start of the file.
    reader.take(4);
    Tables tables;
    // Both counts stand before either table, so they are read together before the first entry.
    const std::size_t qstr_count = reader.count();
    const std::size_t object_count = reader.count();
    for (std::size_t i = 0; i < qstr_count; ++i) {
        tables.qstrs.push_back(read_qstr(reader));
    }
    for (std::size_t i = 0; i < object_count; ++i) {
        tables.objects.push_back(read_object(reader, 0));
    }
    // The code is a view into the caller's bytes, which only have to last for this call: the
    // constants returned own their strings.
    return Evaluator(tables, top_level_code(reader)).run();
}

}  // namespace kpa::contents
