/*
 * Turns YAML text into a ManifestValue tree in two steps. libyaml's events drive a Composer that
 * keeps the open collections on a stack: a scalar, an alias's target or a closed collection is
 * handed to the collection on top, and with the stack empty it becomes the root. At the end of the
 * stream, a recursive walk turns the finished graph into the value tree and copies what is shared.
 * Nesting depth and alias expansion are checked while composing, so a document beyond either bound
 * is refused before the walk starts. Problems in the text leave as YamlError with a position, lack
 * of memory as std::bad_alloc.
 */
#include "manifest/yaml_document.h"

#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/error.h"
#include "manifest/yaml_scalar.h"

namespace kpa::manifest {
namespace {

// The first three are written as YAML sequences, the last two as YAML mappings. This split decides
// whether a Node's children are in items or in pairs.
enum class Collection { sequence, omap, pairs, mapping, set };

bool is_mapping_kind(Collection kind) {
    return kind == Collection::mapping || kind == Collection::set;
}

struct Node;
using NodePtr = std::shared_ptr<Node>;

// The document is first composed as a graph in which an alias shares its anchor's node, so that
// the cost of expanding aliases is known before anything is copied.
struct Node {
    std::optional<Collection> collection;  // nullopt for a scalar
    ManifestValue scalar;
    // Children of the three sequence kinds. An entry of an omap or pairs node is itself a mapping
    // node with exactly one pair, which end() checks and to_value() relies on.
    std::vector<NodePtr> items;
    // Merged entries first, then the explicit ones; a repeated key holds the later value.
    std::vector<std::pair<NodePtr, NodePtr>> pairs;
    bool merge_key = false;  // a plain `<<` or !!merge scalar
    yaml_mark_t mark{};
    // Kept so that an alias can be tested against the depth bound without walking its target. For
    // [[x]] it is 2.
    std::size_t height = 0;  // nested collections, 0 for a scalar
    // Covers the node, what is below it and the aliases expanded inside it. For [ab, c] it is
    // three times sizeof(ManifestValue) plus 3 bytes of text.
    std::size_t weight = 0;  // about the bytes its value tree takes
};

// A node where it appears: an alias's position, not its anchor's.
struct Placed {
    NodePtr node;
    yaml_mark_t mark{};
};

// A collection whose end has not been reached. Its children wait here with the positions where
// they appear, and end() fills the node from them.
struct Frame {
    NodePtr node;
    std::string anchor;
    // Composer::total before this collection was counted. What total has gained by the end of the
    // collection is its weight.
    std::size_t total_at_start = 0;
    std::vector<Placed> items;
    std::vector<std::pair<Placed, Placed>> pairs;
    // Holds a key until its value arrives, since the events of a mapping give keys and values in
    // turn.
    std::optional<Placed> pending_key;
};

// Owns a libyaml parser. libyaml keeps a pointer to the input instead of a copy, so the text must
// outlive this object. Copying is deleted because two destructors would free the same buffers.
struct Parser {
    yaml_parser_t parser{};

    explicit Parser(std::string_view text) {
        if (yaml_parser_initialize(&parser) == 0) {
            throw std::bad_alloc();
        }
        yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                                     text.size());
        // The file is UTF-8 by definition: a UTF-16 byte order mark is an error, not a hint.
        yaml_parser_set_encoding(&parser, YAML_UTF8_ENCODING);
    }
    ~Parser() { yaml_parser_delete(&parser); }
    Parser(const Parser&) = delete;
    Parser& operator=(const Parser&) = delete;
};

// Frees the strings of one event when the scope ends, also when an exception passes through. It
// starts zeroed, so the destructor has nothing to free if parsing fails. Views of a tag, an anchor
// or a scalar taken from it end with it, so whatever must last is copied into a std::string.
struct Event {
    yaml_event_t event{};

    Event() = default;
    ~Event() { yaml_event_delete(&event); }
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
};

// libyaml gives a null pointer for an absent tag or anchor, and a string_view must not be built
// from null. Callers see an absent one as empty.
std::string_view text_of(const yaml_char_t* text) {
    return text == nullptr ? std::string_view() : reinterpret_cast<const char*>(text);
}

const char* kind_name(const Node& node) {
    if (!node.collection) {
        return "scalar";
    }
    return is_mapping_kind(*node.collection) ? "mapping" : "sequence";
}

// Two keys that a dictionary holds as one (1, 1.0 and true are the same key there), or nullopt
// for a key equal to no other (NaN).
std::optional<std::string> key_identity(const ManifestValue& key) {
    if (std::holds_alternative<Null>(key.value)) {
        return "n";
    }
    if (const auto* boolean = std::get_if<bool>(&key.value)) {
        return *boolean ? "i1" : "i0";
    }
    if (const auto* integer = std::get_if<Integer>(&key.value)) {
        return "i" + integer->decimal;
    }
    if (const auto* number = std::get_if<double>(&key.value)) {
        if (std::isnan(*number)) {
            return std::nullopt;
        }
        // The largest finite double has 309 digits before the point, so with a sign it still fits
        // when written in fixed notation.
        char buffer[400];
        // A whole number is written with all its digits so that it meets the integer of the same
        // value: 1.0 gives i1, while 1.5 gives f1.5.
        const bool whole = std::isfinite(*number) && std::trunc(*number) == *number;
        const auto end =
            whole ? std::to_chars(buffer, std::end(buffer), *number, std::chars_format::fixed, 0)
                  : std::to_chars(buffer, std::end(buffer), *number);
        std::string text(buffer, end.ptr);
        if (whole) {
            // to_chars keeps the sign of negative zero, but as a key it equals 0.
            return text == "-0" ? "i0" : "i" + text;
        }
        return "f" + text;
    }
    // The leading letter keeps the types apart: the text 1 gives s1 and so stays distinct from the
    // integer's i1.
    if (const auto* text = std::get_if<std::string>(&key.value)) {
        return "s" + *text;
    }
    if (const auto* timestamp = std::get_if<Timestamp>(&key.value)) {
        return "t" + timestamp->text;
    }
    if (const auto* binary = std::get_if<Binary>(&key.value)) {
        return "b" + binary->bytes;
    }
    return std::nullopt;
}

// The value tree of `node`; `owned` when no other path in the graph reaches it, so its parts can
// be moved instead of copied.
ManifestValue to_value(const NodePtr& node, bool owned) {
    // The count alone is not enough: a child of a shared node can have a count of 1 and still be
    // reached along two paths. Hence a false flag from above stays false for everything below.
    owned = owned && node.use_count() == 1;
    if (!node->collection) {
        return owned ? std::move(node->scalar) : node->scalar;
    }
    switch (*node->collection) {
        case Collection::sequence: {
            Sequence sequence;
            sequence.items.reserve(node->items.size());
            for (const NodePtr& item : node->items) {
                sequence.items.push_back(to_value(item, owned));
            }
            return {std::move(sequence)};
        }
        case Collection::omap:
        case Collection::pairs: {
            Pairs pairs{{}, *node->collection == Collection::omap};
            for (const NodePtr& item : node->items) {
                const auto& [key, value] = item->pairs.front();
                // The use count of item itself is not looked at here, and an alias may share it
                // with another place, so its key and value are copied.
                pairs.entries.push_back({to_value(key, false), to_value(value, false)});
            }
            return {std::move(pairs)};
        }
        case Collection::mapping: {
            Mapping mapping;
            mapping.entries.reserve(node->pairs.size());
            for (const auto& [key, value] : node->pairs) {
                mapping.entries.push_back({to_value(key, owned), to_value(value, owned)});
            }
            return {std::move(mapping)};
        }
        case Collection::set: {
            Set set;
            for (const auto& entry : node->pairs) {
                // The values of a set's pairs have no place in the result and are dropped.
                set.items.push_back(to_value(entry.first, owned));
            }
            return {std::move(set)};
        }
    }
    return {};
}

struct Composer {
    // The same view the parser reads, so that the byte offsets of its reader errors index into it.
    std::string_view text;
    std::string source_name;
    std::vector<Frame> stack;
    // nullptr while the anchored collection is still open.
    std::map<std::string, NodePtr, std::less<>> anchors;
    NodePtr root;
    // Weight of what has been composed so far, with each alias counted at the full weight of its
    // target.
    std::size_t total = 0;
    // The share of total that comes from aliases. The expansion bound applies to this, not to the
    // size of the document as written.
    std::size_t alias_total = 0;

    // libyaml counts lines and columns from 0, while the message and the numbers in YamlError
    // count from 1.
    [[noreturn]] void fail(const yaml_mark_t& mark, const std::string& problem) const {
        throw YamlError(source_name + ": " + position(mark.line, mark.column) + ": " + problem,
                        static_cast<int>(mark.line + 1), static_cast<int>(mark.column + 1));
    }

    static std::string position(std::size_t line, std::size_t column) {
        return "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1);
    }

    [[noreturn]] void fail_parse(const yaml_parser_t& parser) const {
        if (parser.error == YAML_MEMORY_ERROR) {
            throw std::bad_alloc();
        }
        std::string problem = parser.problem != nullptr ? parser.problem : "cannot be parsed";
        if (parser.error == YAML_READER_ERROR) {
            // The reader knows only the byte offset.
            yaml_mark_t mark = mark_of_offset(parser.problem_offset);
            // A byte is shown as 0xFF, a character as (U+0001). The byte form has no parentheses
            // of its own because the UTF-8 message below encloses the whole problem in a pair.
            const bool octet = problem.find("octet") != std::string::npos;
            // libyaml sets -1 when there is no offending value to show.
            if (parser.problem_value != -1) {
                char value[16];
                std::snprintf(value, sizeof value, octet ? " 0x%02X" : " (U+%04X)",
                              static_cast<unsigned>(parser.problem_value));
                problem += value;
            }
            if (problem.find("UTF-8") != std::string::npos) {
                problem = "the file is not UTF-8 text (" + problem + ")";
            }
            fail(mark, problem);
        }
        // The context is where the unfinished construct began. An unclosed quote is noticed at the
        // end of the text, so without this the message would not lead to the quote.
        if (parser.context != nullptr) {
            problem += std::string(" (") + parser.context + " at " +
                       position(parser.context_mark.line, parser.context_mark.column) + ")";
        }
        fail(parser.problem_mark, problem);
    }

    // Counts lines and columns from 0, as libyaml does. Columns are characters, not bytes: UTF-8
    // continuation bytes (10xxxxxx) are skipped, so in "b: é" followed by a bad byte, four
    // characters precede that byte although they take five bytes. An offset past the end is cut to
    // the end.
    yaml_mark_t mark_of_offset(std::size_t offset) const {
        yaml_mark_t mark{};
        const std::string_view before = text.substr(0, std::min(offset, text.size()));
        for (std::size_t i = 0; i < before.size(); ++i) {
            const char c = before[i];
            // In a CR LF pair the LF ends the line, and a lone CR ends one too. The look ahead
            // uses text rather than before, so that a CR just in front of the offset is still seen
            // as half of a pair.
            if (c == '\n' || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
                ++mark.line;
                mark.column = 0;
            } else if ((static_cast<unsigned char>(c) & 0xC0) != 0x80 && c != '\r') {
                ++mark.column;
            }
        }
        return mark;
    }

    // Places a finished node (or an alias's target) in the collection being built.
    void add(const NodePtr& node, const yaml_mark_t& mark) {
        if (stack.empty()) {
            root = node;
            return;
        }
        Frame& parent = stack.back();
        if (!is_mapping_kind(*parent.node->collection)) {
            parent.items.push_back({node, mark});
        } else if (!parent.pending_key) {
            // A collection written as a key gets here when it closes, one named by an alias at
            // once. The mark is the place of use in both cases.
            if (node->collection) {
                // The generated module could hold no such key.
                fail(mark,
                     std::string("a mapping key must be a scalar, not a ") + kind_name(*node));
            }
            parent.pending_key = Placed{node, mark};
        } else {
            parent.pairs.emplace_back(*parent.pending_key, Placed{node, mark});
            parent.pending_key.reset();
        }
    }

    void remember(std::string_view anchor, const NodePtr& node) {
        if (!anchor.empty()) {
            anchors.insert_or_assign(std::string(anchor), node);
        }
    }

    [[noreturn]] void fail_unknown_tag(const yaml_mark_t& mark, std::string_view tag) const {
        fail(mark,
             "unknown tag " + display_tag(tag) + " (only the standard YAML 1.1 tags can be used)");
    }

    // The scalar `convert` gives, its problem placed at `mark`.
    template <typename Convert>
    ManifestValue converted(const yaml_mark_t& mark, Convert convert) const {
        // The conversion functions know nothing of positions. Their host::Error is thrown again as
        // a YamlError at the scalar, and other exceptions pass through unchanged.
        try {
            return convert();
        } catch (const host::Error& error) {
            fail(mark, error.what());
        }
    }

    void scalar(const yaml_event_t& event) {
        const auto& data = event.data.scalar;
        // Uses the length because a double-quoted scalar can contain a NUL character through an
        // escape.
        const std::string_view value(reinterpret_cast<const char*>(data.value), data.length);
        const std::string_view tag = text_of(data.tag);
        auto node = std::make_shared<Node>();
        node->mark = event.start_mark;
        if (tag.empty() || tag == "!") {
            // The non-specific tag `!` asks for no typing: the scalar stays text.
            const bool typed = tag.empty() && data.plain_implicit != 0;
            node->scalar =
                typed ? converted(event.start_mark, [&] { return resolve_plain_scalar(value); })
                      : ManifestValue{std::string(value)};
            node->merge_key = typed && value == "<<";
        } else if (is_scalar_tag(tag)) {
            node->scalar =
                converted(event.start_mark, [&] { return construct_tagged_scalar(tag, value); });
            node->merge_key = tag.substr(yaml_tag_prefix.size()) == "merge";
        } else if (collection_of_tag(tag, false) || collection_of_tag(tag, true)) {
            fail(event.start_mark, "the tag " + display_tag(tag) + " needs a " +
                                       (collection_of_tag(tag, true) ? "mapping" : "sequence") +
                                       ", not a scalar");
        } else {
            fail_unknown_tag(event.start_mark, tag);
        }
        node->weight = sizeof(ManifestValue) + value.size();
        total += node->weight;
        remember(text_of(data.anchor), node);
        add(node, event.start_mark);
    }

    // The collection kind `tag` gives a mapping (`mapping`) or a sequence, or nullopt.
    static std::optional<Collection> collection_of_tag(std::string_view tag, bool mapping) {
        // Callers ask with both values of mapping to tell a known tag on the wrong kind of node
        // from an unknown tag. They do so after an absent tag has been handled, so this default
        // does not confuse them.
        if (tag.empty() || tag == "!") {
            return mapping ? Collection::mapping : Collection::sequence;
        }
        if (!tag.starts_with(yaml_tag_prefix)) {
            return std::nullopt;
        }
        const std::string_view name = tag.substr(yaml_tag_prefix.size());
        if (mapping) {
            if (name == "map") {
                return Collection::mapping;
            }
            if (name == "set") {
                return Collection::set;
            }
        } else {
            if (name == "seq") {
                return Collection::sequence;
            }
            if (name == "omap") {
                return Collection::omap;
            }
            if (name == "pairs") {
                return Collection::pairs;
            }
        }
        return std::nullopt;
    }

    void start(const yaml_event_t& event, bool mapping) {
        const std::string_view tag =
            text_of(mapping ? event.data.mapping_start.tag : event.data.sequence_start.tag);
        const std::string_view anchor =
            text_of(mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor);
        const char* kind = mapping ? "mapping" : "sequence";
        const std::optional<Collection> collection = collection_of_tag(tag, mapping);
        if (!collection) {
            if (is_scalar_tag(tag)) {
                fail(event.start_mark,
                     "the tag " + display_tag(tag) + " needs a scalar, not a " + kind);
            }
            if (collection_of_tag(tag, !mapping)) {
                fail(event.start_mark, "the tag " + display_tag(tag) + " needs a " +
                                           (mapping ? "sequence" : "mapping") + ", not a " + kind);
            }
            fail_unknown_tag(event.start_mark, tag);
        }
        // The stack holds the collections around this one. With 999 open the new one becomes level
        // 1000 and is accepted, with 1000 open it is refused.
        if (stack.size() >= max_nesting_depth) {
            fail(event.start_mark,
                 "the document nests deeper than " + std::to_string(max_nesting_depth) + " levels");
        }
        auto node = std::make_shared<Node>();
        node->collection = collection;
        node->mark = event.start_mark;
        Frame frame;
        frame.node = node;
        frame.anchor = anchor;
        // Taken before the collection's own size is added, so that its weight includes itself.
        frame.total_at_start = total;
        total += sizeof(ManifestValue);
        // Marks the anchor as open until end() stores the node. This also hides an earlier node of
        // the same name, so in [&a 1, &a [*a]] the alias means the enclosing list and is refused.
        if (!anchor.empty()) {
            anchors.insert_or_assign(std::string(anchor), nullptr);
        }
        stack.push_back(std::move(frame));
    }

    void end() {
        // Must leave the stack before add() runs, since add() places the node in whatever
        // collection is on top, which has to be the parent.
        Frame frame = std::move(stack.back());
        stack.pop_back();
        Node& node = *frame.node;
        for (const Placed& item : frame.items) {
            node.height = std::max(node.height, item.node->height);
            node.items.push_back(item.node);
        }
        // Keys are scalars of height 0, so the values decide. A merged mapping counts with its own
        // level although its entries move up by one, so the height may come out too large but not
        // too small.
        for (const auto& [key, value] : frame.pairs) {
            node.height = std::max(node.height, value.node->height);
        }
        ++node.height;
        if (is_mapping_kind(*node.collection)) {
            node.pairs = flatten(frame.pairs);
        } else if (*node.collection != Collection::sequence) {
            // The entries closed earlier, so their pairs are already flattened: {a: 1, a: 2}
            // counts as one key and passes, as does a merge that yields a single entry. An entry
            // tagged !!set is refused.
            const std::string tag_name =
                *node.collection == Collection::omap ? "!!omap" : "!!pairs";
            for (const Placed& item : frame.items) {
                const Node& entry = *item.node;
                if (entry.collection != Collection::mapping || entry.pairs.size() != 1) {
                    fail(item.mark, "an entry of " + tag_name + " must be a mapping of one key");
                }
            }
        }
        node.weight = total - frame.total_at_start;
        remember(frame.anchor, frame.node);
        add(frame.node, node.mark);
    }

    // Merge keys first, in the order of the common loaders (the earlier of merged mappings wins),
    // then the explicit entries, which win over merged ones; a repeated key keeps its first place
    // and takes the later value.
    std::vector<std::pair<NodePtr, NodePtr>> flatten(
        const std::vector<std::pair<Placed, Placed>>& written) const {
        std::vector<std::pair<NodePtr, NodePtr>> all;
        std::vector<std::pair<NodePtr, NodePtr>> explicit_pairs;
        // Two merge keys in one mapping are appended in the order written, so between them the
        // later one wins, unlike between the mappings of one merged list.
        for (const auto& [key, value] : written) {
            if (!key.node->merge_key) {
                explicit_pairs.emplace_back(key.node, value.node);
                continue;
            }
            const Node& source = *value.node;
            if (source.collection && is_mapping_kind(*source.collection)) {
                all.insert(all.end(), source.pairs.begin(), source.pairs.end());
            } else if (source.collection) {
                for (const NodePtr& item : source.items) {
                    if (!item->collection || !is_mapping_kind(*item->collection)) {
                        fail(item->mark,
                             std::string("expected a mapping for merging, but found a ") +
                                 kind_name(*item));
                    }
                }
                // Walks backwards so that the earlier mapping is appended last and wins below.
                // [{a: 1, b: 1}, {b: 2, c: 2}] is laid out as b: 2, c: 2, a: 1, b: 1 and ends as
                // b: 1, c: 2, a: 1.
                for (auto item = source.items.rbegin(); item != source.items.rend(); ++item) {
                    all.insert(all.end(), (*item)->pairs.begin(), (*item)->pairs.end());
                }
            } else {
                fail(value.mark,
                     "expected a mapping or list of mappings for merging, but found a scalar");
            }
        }
        all.insert(all.end(), explicit_pairs.begin(), explicit_pairs.end());

        std::vector<std::pair<NodePtr, NodePtr>> pairs;
        std::unordered_map<std::string, std::size_t> place;
        for (auto& pair : all) {
            // On a repeat the first key node stays and just the value is replaced: {1: a, true: b}
            // keeps the key 1 with the value b. A key without an identity is appended each time.
            if (const std::optional<std::string> identity = key_identity(pair.first->scalar)) {
                const auto [found, inserted] = place.emplace(*identity, pairs.size());
                if (!inserted) {
                    pairs[found->second].second = pair.second;
                    continue;
                }
            }
            pairs.push_back(pair);
        }
        return pairs;
    }

    void alias(const yaml_event_t& event) {
        const std::string_view name = text_of(event.data.alias.anchor);
        // Anchors are stored as they are met, so an alias finds the latest earlier definition and
        // one defined further down is unknown.
        const auto found = anchors.find(name);
        if (found == anchors.end()) {
            fail(event.start_mark, "found undefined alias *" + std::string(name));
        }
        const NodePtr target = found->second;
        if (target == nullptr) {
            fail(event.start_mark,
                 "the alias *" + std::string(name) + " refers to a collection that contains it");
        }
        // The target would hang below the open collections. With 601 open and a target of height
        // 600 the tree would be 1201 levels deep; a sum of exactly 1000 is accepted.
        if (stack.size() + target->height > max_nesting_depth) {
            fail(event.start_mark, "the alias *" + std::string(name) +
                                       " makes the document nest deeper than " +
                                       std::to_string(max_nesting_depth) + " levels");
        }
        // The weight already contains the aliases expanded inside the target, so a chain in which
        // each list repeats the previous one nine times grows about ninefold per step and meets
        // the bound early. Nothing has been copied by then.
        alias_total += target->weight;
        if (alias_total > max_alias_expansion) {
            fail(event.start_mark, "the aliases expand the document beyond " +
                                       std::to_string(max_alias_expansion / (1024 * 1024)) +
                                       " MiB (stopped at *" + std::string(name) + ")");
        }
        // The collections around the alias must weigh its expansion as well, or a later alias to
        // one of them would be counted too low.
        total += target->weight;
        add(target, event.start_mark);
    }
};

}  // namespace

ManifestValue parse_yaml_document(std::string_view text, std::string_view source_name) {
    // With the encoding fixed, libyaml counts a byte order mark as indentation.
    if (text.starts_with("\xEF\xBB\xBF")) {
        text.remove_prefix(3);
    }
    Composer composer;
    composer.text = text;
    composer.source_name = source_name;
    Parser parser(text);
    bool document_seen = false;
    while (true) {
        Event event;
        if (yaml_parser_parse(&parser.parser, &event.event) == 0) {
            composer.fail_parse(parser.parser);
        }
        const yaml_event_t& current = event.event;
        switch (current.type) {
            case YAML_DOCUMENT_START_EVENT:
                if (document_seen) {
                    composer.fail(current.start_mark,
                                  "expected a single document, but found another document");
                }
                document_seen = true;
                break;
            case YAML_SCALAR_EVENT:
                composer.scalar(current);
                break;
            case YAML_ALIAS_EVENT:
                composer.alias(current);
                break;
            case YAML_SEQUENCE_START_EVENT:
            case YAML_MAPPING_START_EVENT:
                composer.start(current, current.type == YAML_MAPPING_START_EVENT);
                break;
            case YAML_SEQUENCE_END_EVENT:
            case YAML_MAPPING_END_EVENT:
                composer.end();
                break;
            case YAML_STREAM_END_EVENT: {
                // The map holds a reference to each anchored node. Once it is gone, a node whose
                // anchor has no alias is down to one reference and can be moved.
                composer.anchors.clear();
                // Text with nothing but comments or blank lines gives no document and leaves root
                // unset, while an explicit null arrives as a scalar node.
                if (composer.root == nullptr) {
                    return {Null{}};
                }
                // Moved rather than copied, so that the root has a use count of 1 and to_value()
                // can take its parts.
                const NodePtr root = std::move(composer.root);
                return to_value(root, true);
            }
            // The start of the stream and the end of a document carry nothing to compose.
            default:
                break;
        }
    }
}

}  // namespace kpa::manifest
