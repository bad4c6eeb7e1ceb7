/*
 * Adds a centred page number to each page of a finished PDF with qpdf. The pages are counted
 * first; then each gets extra content around its own drawing and an entry for the number's font in
 * its resources. The changed document is written to a second file beside the original and takes
 * its place by a rename; an exception on the way leads to a log line and false.
 */
#include "reports/page_numbers.hpp"

// qpdf 11: its handles are plain std::shared_ptr, without the old wrapper.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>
#include <string>

#include "util/logger.hpp"
#include "util/number_text.hpp"

namespace kesta::reports {

namespace fs = std::filesystem;

namespace {

constexpr double kFontSize = 8.0;  // pt
constexpr double kBaseline = 9.0;  // pt above the bottom edge of the page
constexpr const char* kFontName = "/KestaPageNumber";

// Widths of Helvetica in 1/1000 em, for the characters of "Page 12 of 34".
double text_width(const std::string& text) {
    // For "Page 1 of 2" the sum is 667 + 6 * 556 + 4 * 278 = 5115 units, which at 8 pt makes 40.92
    // pt.
    double units = 0;
    for (char c : text) {
        switch (c) {
            case 'P':
                units += 667;
                break;
            case ' ':
            case 'f':
                units += 278;
                break;
            default:  // a, g, e, o and the digits
                units += 556;
        }
    }
    return units / 1000.0 * kFontSize;
}

}  // namespace

bool stamp_page_numbers(const fs::path& pdf) {
    // qpdf still reads from the original while the writer runs, so the output needs its own name;
    // in the same folder, the rename stays within one file system.
    const fs::path staged = pdf.string() + ".numbered";
    try {
        QPDF doc;
        doc.processFile(pdf.c_str());
        auto pages = QPDFPageDocumentHelper(doc).getAllPages();
        const auto font = doc.makeIndirectObject(QPDFObjectHandle::parse(
            "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>"));
        const std::size_t total = pages.size();
        for (std::size_t k = 0; k < total; ++k) {
            auto& page = pages[k];
            const auto box = page.getMediaBox(true).getArrayAsRectangle();
            const std::string text =
                "Page " + std::to_string(k + 1) + " of " + std::to_string(total);
            // On a box from 0 to 595 and a text of 40.92 pt, x is 277.04. Adding llx keeps the
            // text centred when the box does not start at 0.
            const double x = (box.llx + box.urx - text_width(text)) / 2;
            const double y = box.lly + kBaseline;
            // The page's own drawing is closed off first, so its state
            // (a transform, a colour) cannot move or hide the number.
            page.addPageContents(QPDFObjectHandle::newStream(&doc, "q\n"), true);
            // The Q takes back the q put in front; the newline before it keeps it apart from the
            // page's last operator.
            page.addPageContents(
                QPDFObjectHandle::newStream(&doc, "\nQ\nq BT " + std::string(kFontName) + " " +
                                                      util::format_fixed(kFontSize, 1) +
                                                      " Tf 0.33 g " + util::format_fixed(x, 2) +
                                                      " " + util::format_fixed(y, 2) + " Td (" +
                                                      text + ") Tj ET Q\n"),
                false);
            // Passing true gives the page its own copy of a resource dictionary it shares or
            // inherits, so the entries set below go into this page's dictionary.
            auto resources = page.getAttribute("/Resources", true);
            if (!resources.isDictionary()) {
                resources = QPDFObjectHandle::newDictionary();
                page.getObjectHandle().replaceKey("/Resources", resources);
            }
            auto fonts = resources.getKey("/Font");
            if (!fonts.isDictionary()) {
                fonts = QPDFObjectHandle::newDictionary();
                resources.replaceKey("/Font", fonts);
            }
            fonts.replaceKey(kFontName, font);
        }
        QPDFWriter writer(doc, staged.c_str());
        writer.write();
        fs::rename(staged, pdf);
        return true;
    } catch (const std::exception& e) {
        util::error("[报告] PDF页码写入失败:", pdf.string(), e.what());
    }
    std::error_code ec;
    fs::remove(staged, ec);
    return false;
}

}  // namespace kesta::reports
