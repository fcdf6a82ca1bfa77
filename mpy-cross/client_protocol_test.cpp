// The compiler program's side of the server's framing and waits, against a server that answers,
// breaks off, stalls or lies: every way but an honest answer leaves the source to the program.
#include "client_protocol.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kpa::mpy_cross {
namespace {

using std::chrono::milliseconds;

// Spells the byte order out apart from the client's append_length, so that a mistake there shows
// up as a mismatch: 258 becomes 00 00 01 02.
std::string be32(std::uint32_t value) {
    std::string bytes;
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    return bytes;
}

std::string field(const std::string& bytes) { return be32(bytes.size()) + bytes; }

// The compiled field is written whatever the flag says, because ask() reads it in both cases. The
// flag is a char so that a case can send a value outside 0 and 1. A negative status travels as its
// two's complement: -3 is ff ff ff fd.
std::string answer_bytes(std::int32_t status, const std::string& out, const std::string& err,
                         const std::string& compiled, char has_compiled = 1) {
    return "KPA1" + be32(static_cast<std::uint32_t>(status)) + field(out) + field(err) +
           std::string(1, has_compiled) + field(compiled);
}

// A server that says `script` and then stalls or breaks off; what it was sent and by when each
// read had to be done.
class ScriptedServer : public Channel {
public:
    ScriptedServer(std::string script, Transfer after)
        : script_(std::move(script)), after_(after) {}

    Transfer send(const std::string& bytes, Clock::time_point deadline) override {
        // The bytes and the deadline are noted even when the send is then refused.
        sent += bytes;
        send_deadlines.push_back(deadline);
        return refuse_send ? Transfer::broken : Transfer::done;
    }

    Transfer receive(char* into, std::size_t size, Clock::time_point deadline) override {
        receive_deadlines.push_back(deadline);
        // Noted before the script is consulted, so a read that fails counts as well.
        largest_read = std::max(largest_read, size);
        // at_ never passes the end of the script, so the subtraction cannot wrap. A read that
        // wants more than is left delivers nothing and uses up the rest, which makes every later
        // read of at least one byte fail too. A read of zero bytes, as for an empty field,
        // succeeds even at the end.
        if (script_.size() - at_ < size) {
            at_ = script_.size();
            return after_;
        }
        script_.copy(into, size, at_);
        at_ += size;
        return Transfer::done;
    }

    std::string sent;
    bool refuse_send = false;
    std::vector<Clock::time_point> send_deadlines;
    std::vector<Clock::time_point> receive_deadlines;
    std::size_t largest_read = 0;

private:
    std::string script_;
    std::size_t at_ = 0;
    Transfer after_;
};

// The three waits differ from each other and from the defaults, so mixing them up changes a
// deadline. No test really waits this long: ScriptedServer returns at once and only notes the
// deadlines.
const Waits waits{milliseconds(700), milliseconds(300), milliseconds(40)};

TEST(ClientProtocol, AnHonestAnswerIsTakenWhole) {
    const std::string key(64, 'k');
    const std::string source = "X = 1\n";
    for (const bool compiled : {true, false}) {
        SCOPED_TRACE(compiled);
        // The script ends exactly with the answer and a further read would break, so this also
        // fails if ask() reads past the last field. The status -3 checks that the sign survives
        // the unsigned framing.
        ScriptedServer server("KPT1" + answer_bytes(compiled ? 0 : -3, "out\n", "err\n",
                                                    compiled ? "M\x06mpy" : "", compiled ? 1 : 0),
                              Transfer::broken);
        const std::optional<Answer> answer =
            ask(server, waits, Clock::now() + waits.queue, key, "zeit é.py", source);
        ASSERT_TRUE(answer);
        // The whole request is compared, tag, order and lengths included. Lengths count bytes, not
        // characters, which the é in the name brings out.
        EXPECT_EQ(server.sent, "KPQ1" + field(key) + field("zeit é.py") + field(source));
        EXPECT_EQ(answer->status, compiled ? 0 : -3);
        EXPECT_EQ(answer->out, "out\n");
        EXPECT_EQ(answer->err, "err\n");
        EXPECT_EQ(answer->compiled,
                  compiled ? std::optional<std::string>("M\x06mpy") : std::nullopt);
    }
}

TEST(ClientProtocol, ABrokenStalledOrLyingServerGivesNoAnswer) {
    // 23 bytes: tag, status, two empty fields of 4 bytes each, the flag, then a length and 2
    // bytes. The cut at 15 below therefore falls inside the length of err, and the cut at size - 1
    // leaves one of the two compiled bytes.
    const std::string good = answer_bytes(0, "", "", "M\x06");
    const struct {
        const char* what;
        std::string script;
        Transfer after;
    } cases[] = {
        {"closes at once", "", Transfer::broken},
        {"never takes the request up", "", Transfer::timed_out},
        {"takes it up and stalls", "KPT1", Transfer::timed_out},
        {"takes it up and closes", "KPT1", Transfer::broken},
        {"stalls in the middle of its answer", "KPT1" + good.substr(0, 15), Transfer::timed_out},
        {"closes in the middle of its answer", "KPT1" + good.substr(0, good.size() - 1),
         Transfer::broken},
        {"answers before taking it up", good, Transfer::broken},
        {"answers in another framing", "KPT1KPA2" + good.substr(4), Transfer::broken},
        {"says a field is longer than any answer",
         "KPT1KPA1" + be32(0) + be32(static_cast<std::uint32_t>(answer_limit) + 1),
         Transfer::timed_out},
        {"flags compiled bytes with neither 0 nor 1", "KPT1" + answer_bytes(0, "", "", "M", 2),
         Transfer::broken},
    };
    for (const auto& [what, script, after] : cases) {
        SCOPED_TRACE(what);
        ScriptedServer server(script, after);
        EXPECT_FALSE(ask(server, waits, Clock::now() + waits.queue, "key", "a.py", "A = 1\n"));
        // Guards the order in receive_field: in the case of answer_limit + 1, a read started
        // before the length check would be larger than the limit.
        EXPECT_LE(server.largest_read, answer_limit);
    }
    // A complete good answer is waiting here, so only the refused send can be the reason for
    // getting none.
    ScriptedServer refusing("KPT1" + good, Transfer::broken);
    refusing.refuse_send = true;
    EXPECT_FALSE(ask(refusing, waits, Clock::now() + waits.queue, "key", "a.py", "A = 1\n"));
}

// Waiting in the server's queue costs nothing of the answer's wait, which starts once a compiler
// has taken the request up and grows with the source.
TEST(ClientProtocol, TheAnswersWaitStartsWhenTheRequestIsTakenUp) {
    // The sizes give 0, 0 and 3 whole blocks, so the extra wait is 0, 0 and 120 ms.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{256 * 1024 - 1}, std::size_t{3 * 256 * 1024 + 5}}) {
        SCOPED_TRACE(size);
        ScriptedServer server("KPT1" + answer_bytes(0, "", "", ""), Transfer::broken);
        const Clock::time_point queue_deadline = Clock::now() + waits.queue;
        // ask() reads the clock itself, so its exact deadline is unknown here; the times taken
        // before and after the call enclose it.
        const Clock::time_point before = Clock::now();
        ASSERT_TRUE(ask(server, waits, queue_deadline, "key", "a.py", std::string(size, '#')));
        const Clock::time_point after = Clock::now();
        // The vector has one element: the request must go out in a single send, under the queue
        // deadline.
        ASSERT_EQ(server.send_deadlines, std::vector{queue_deadline});
        ASSERT_GE(server.receive_deadlines.size(), 2u);
        EXPECT_EQ(server.receive_deadlines[0], queue_deadline);
        const auto extra = waits.per_256k * static_cast<long long>(size / (256 * 1024));
        // Read 0 is the KPT1 tag, still under the queue deadline; from read 1 on, the answer's
        // deadline must hold.
        for (std::size_t i = 1; i < server.receive_deadlines.size(); ++i) {
            EXPECT_GE(server.receive_deadlines[i], before + waits.answer + extra);
            EXPECT_LE(server.receive_deadlines[i], after + waits.answer + extra);
        }
    }
}

// 3600000 is the largest number accepted, and one more falls back. The 23-digit number overflows
// unsigned long long and is caught as well. One bad number discards the good ones beside it.
TEST(ClientProtocol, WaitsAreTheToolsOnlyWhenWellFormed) {
    const Waits defaults{};
    const struct {
        const char* text;
        Waits expected;
    } cases[] = {
        {"1 2 3", {milliseconds(1), milliseconds(2), milliseconds(3)}},
        {"0 0 0", {milliseconds(0), milliseconds(0), milliseconds(0)}},
        {"3600000 3600000 3600000",
         {milliseconds(3600000), milliseconds(3600000), milliseconds(3600000)}},
        {"3600001 2 3", defaults},
        {"99999999999999999999999 2 3", defaults},
        {"", defaults},
        {"1 2", defaults},
        {"1 2 3 ", defaults},
        {" 1 2 3", defaults},
        {"1  2 3", defaults},
        {"-1 2 3", defaults},
        {"1 +2 3", defaults},
        {"1 2 3x", defaults},
        {"1.5 2 3", defaults},
    };
    for (const auto& [text, expected] : cases) {
        // The quotes make a leading or trailing blank visible in a failure message.
        EXPECT_EQ(server_waits(text), expected) << '"' << text << '"';
    }
    EXPECT_EQ(server_waits(nullptr), defaults);
}

// The prefix is compared exactly, so PIPE in capitals is refused. After the prefix a single dot,
// slash, backslash or colon is enough to refuse the name, which rules out paths that climb out of
// the pipe namespace.
TEST(ClientProtocol, OnlyAPlainPipeOfThisMachineIsAnEndpointOnWindows) {
    const struct {
        const char* name;
        bool local;
    } cases[] = {
        {"\\\\.\\pipe\\kpa-mpy-cross-0123abcdef", true},
        {"\\\\.\\pipe\\A_b-9", true},
        {"\\\\.\\pipe\\", false},
        {"\\\\server\\pipe\\kpa-mpy-cross-01", false},
        {"\\\\?\\pipe\\kpa-mpy-cross-01", false},
        {"\\\\.\\PIPE\\kpa", false},
        {"\\\\.\\pipe\\..\\C:\\Users\\me\\file.txt", false},
        {"\\\\.\\pipe\\a\\b", false},
        {"\\\\.\\pipe\\a/b", false},
        {"\\\\.\\pipe\\a:b", false},
        {"C:\\Users\\me\\file.txt", false},
        {"/tmp/kpa-mpy-cross-x/compiler.sock", false},
    };
    for (const auto& [name, local] : cases) {
        EXPECT_EQ(is_local_pipe_name(name), local) << name;
    }
}

// Only base_name depends on the separators: with "/" alone, the backslash in "b\c.py" stays part
// of the name. compiled_path looks at the ending only, so "notes.txt" keeps its extension and
// "/a/" becomes "/a/.mpy".
TEST(ClientProtocol, TheCompiledModuleLandsBesideItsSource) {
    const struct {
        const char* path;
        const char* separators;
        const char* name;
        const char* compiled;
    } cases[] = {
        {"/a/b/app.py", "/", "app.py", "/a/b/app.mpy"},
        {"/a/b\\c.py", "/", "b\\c.py", "/a/b\\c.mpy"},
        {"C:\\a b\\ünï\\app.py", "\\/", "app.py", "C:\\a b\\ünï\\app.mpy"},
        {"C:/a/app.py", "\\/", "app.py", "C:/a/app.mpy"},
        {"app.py", "/", "app.py", "app.mpy"},
        {"notes.txt", "/", "notes.txt", "notes.txt.mpy"},
        {"/a/", "/", "", "/a/.mpy"},
    };
    for (const auto& [path, separators, name, compiled] : cases) {
        EXPECT_EQ(base_name(path, separators), name) << path;
        EXPECT_EQ(compiled_path(path), compiled) << path;
    }
}

}  // namespace
}  // namespace kpa::mpy_cross
