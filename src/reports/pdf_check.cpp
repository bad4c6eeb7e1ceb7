/*
 * Judges whether a file on disk is a finished PDF. A cheap look at the first and last bytes comes
 * first, so a truncated file is turned away before qpdf parses the rest.
 */
#include "reports/pdf_check.hpp"

// qpdf 11: its handles are plain std::shared_ptr, without the old wrapper.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>

#include <exception>
#include <fstream>
#include <string>

#include "util/logger.hpp"

namespace kesta::reports {

namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t TAIL_BYTES = 1024;

// The last "startxref" counts, as an updated PDF may hold several, and "%%EOF" must follow it.
bool has_header_and_trailer(const fs::path& pdf) {
    std::error_code ec;
    const auto size = fs::file_size(pdf, ec);
    if (ec || size < 16) return false;
    std::ifstream in(pdf, std::ios::binary);
    std::string head(5, '\0');
    if (!in.read(head.data(), 5) || head != "%PDF-") return false;
    // A 5000-byte file is read from offset 3976; one of 300 bytes is read whole from 0.
    const auto tail_size = std::min(size, TAIL_BYTES);
    std::string tail(tail_size, '\0');
    in.seekg(static_cast<std::streamoff>(size - tail_size));
    if (!in.read(tail.data(), static_cast<std::streamsize>(tail_size))) return false;
    const auto xref = tail.rfind("startxref");
    return xref != std::string::npos && tail.find("%%EOF", xref) != std::string::npos;
}

}  // namespace

bool pdf_complete(const fs::path& pdf) {
    if (!has_header_and_trailer(pdf)) {
        util::warning("[报告] PDF文件不完整 (缺少文件头或结尾):", pdf.string());
        return false;
    }
    try {
        QPDF doc;
        doc.setSuppressWarnings(true);
        // With recovery on, qpdf would rebuild a broken cross-reference table and a damaged file
        // could pass.
        doc.setAttemptRecovery(false);
        doc.processFile(pdf.c_str());
        return doc.getRoot().isDictionary() && doc.getAllPages().size() > 0;
    } catch (const std::exception& e) {
        util::warning("[报告] PDF文件无法读取:", pdf.string(), e.what());
    }
    return false;
}

}  // namespace kesta::reports
