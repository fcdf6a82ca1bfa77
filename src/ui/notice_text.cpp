/*
 * Turns problems and messages into the HTML of the notices. Text from outside passes two steps in
 * a fixed order: escaped makes control characters visible, then html protects the markup
 * characters. The notice functions join such pieces and wrap the result once in a paragraph that
 * keeps line breaks.
 */
#include "ui/notice_text.h"

#include <QStringList>

#include "manifest/utf8_text.h"
#include "texts/texts.h"

namespace kpa::ui {

namespace {

// Pads with zeros but does not cut: 7 with two digits gives "07", and a value above FFFF keeps its
// fifth digit.
QString hex(char32_t c, int digits) {
    return QString::number(static_cast<uint>(c), 16).toUpper().rightJustified(digits, '0');
}

QString escaped(std::string_view text, bool keep_line_breaks) {
    const QString decoded = manifest::decode_utf8(manifest::readable_bytes(text));
    QString shown;
    // Walks whole code points, so that a character beyond FFFF is not seen as two surrogates.
    for (const char32_t c : decoded.toUcs4()) {
        const bool kept = keep_line_breaks && (c == '\n' || c == '\t');
        // In a name a line break becomes \x0A, so the name stays on one line. A carriage return is
        // shown as \x0D even where line breaks are kept.
        if (!kept && (c < 0x20 || c == 0x7F)) {
            shown += QStringLiteral("\\x") + hex(c, 2);
        } else if ((c >= 0x80 && c <= 0x9F) || manifest::is_layout_control(c)) {
            shown += QStringLiteral("\\u") + hex(c, 4);
        } else {
            shown += QString::fromUcs4(&c, 1);
        }
    }
    return shown;
}

QString html(const QString& text) { return text.toHtmlEscaped(); }

QString html(std::string_view text) { return html(QString::fromUtf8(text.data(), text.size())); }

// Line breaks and runs of spaces (a compiler's indented lines) as they are.
QString paragraph(const QString& body) {
    return QStringLiteral("<p style=\"white-space: pre-wrap\">") + body + QStringLiteral("</p>");
}

// The problem's file in bold (with its line when `with_line`), then `message`.
QString named(const bundle::Problem& problem, const std::string& message, bool with_line = false) {
    // Escaping for HTML comes last; the only tags in the result are those added here.
    const QString text = html(shown_message(message));
    if (problem.path.empty()) {
        return text;
    }
    // A line of 12 gives "<b>lib/face.py</b>:12: " before the message. A problem without a path
    // has returned above, so its line is not shown.
    const QString line =
        with_line && problem.line ? QStringLiteral(":%1").arg(*problem.line) : QString();
    return QStringLiteral("<b>") + html(shown_name(problem.path)) + QStringLiteral("</b>") + line +
           QStringLiteral(": ") + text;
}

}  // namespace

QString shown_name(std::string_view name) { return escaped(name, false); }

QString shown_message(std::string_view message) { return escaped(message, true); }

QString problem_notice(std::string_view lead, const bundle::Problem& problem) {
    // Nothing is put between the two, so the lead must bring its own space or line break.
    return paragraph(html(lead) + named(problem, problem.message));
}

QString package_warnings_notice(const std::vector<bundle::Problem>& secrets,
                                const std::vector<bundle::Problem>& warnings) {
    QString body = html(texts::package_warnings_intro);
    // Secrets are listed before the other warnings.
    for (const std::vector<bundle::Problem>* problems : {&secrets, &warnings}) {
        for (const bundle::Problem& problem : *problems) {
            // The advice is taken out of each message because it is given once for the whole list,
            // at the end.
            body += QStringLiteral("\n") +
                    named(problem, bundle::without_shipping_advice(problem.message));
        }
    }
    // One secret is enough to replace the general advice with the one about secrets.
    body += QStringLiteral("\n\n") +
            html(secrets.empty() ? texts::package_warnings_advice : texts::package_secrets_advice);
    return paragraph(body);
}

QString notes_notice(const std::vector<bundle::Problem>& notes) {
    QStringList lines;
    for (const bundle::Problem& note : notes) {
        lines << named(note, note.message, true);
    }
    return paragraph(lines.join(QStringLiteral("\n")));
}

}  // namespace kpa::ui
