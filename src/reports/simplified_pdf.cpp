/*
 * Renders an HTML report as a shorter PDF with Gumbo, Cairo and Pango. write_simplified_pdf parses
 * the HTML and finds its tables and detail blocks by CSS class; helpers turn them into rows of
 * strings and then styled Tables, or, for a detail block, into Pieces in reading order. PdfWriter
 * draws the result from top to bottom, its methods sharing one cursor, y_, which ensure moves to a
 * new page. Nodes are borrowed from GumboDoc, which must outlive them. The PDF is built at a
 * temporary path and renamed to its target only after finish succeeds.
 */
#include "reports/simplified_pdf.hpp"

#include <cairo-pdf.h>
#include <cairo.h>
#include <gumbo.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "reports/html_report.hpp"
#include "util/logger.hpp"
#include "util/text.hpp"

namespace kesta::reports {

namespace fs = std::filesystem;
using util::Json;

namespace {

// Cairo's PDF surface measures in points, 72 to the inch, so lengths below are points unless
// multiplied by this.
constexpr double kInch = 72.0;
// A4 in points: 210 mm / 25.4 * 72 = 595.276 and 297 mm / 25.4 * 72 = 841.89.
constexpr double kPageWidth = 595.276, kPageHeight = 841.89;
// Narrow side margins so the seven summary columns (7.6 in) fit on A4.
constexpr double kSide = 0.33 * kInch, kTop = 0.6 * kInch, kBottom = 0.6 * kInch;
// Report texts and messages contain Chinese. Pango falls back to another font when this one is not
// installed, which changes text widths and so the line and page breaks.
constexpr const char* kFont = "Noto Sans CJK SC";

// Channels run from 0 to 1, as cairo_set_source_rgb expects; hence the hex bytes below are divided
// by 255.
struct Rgb {
    double r = 0, g = 0, b = 0;
};
constexpr Rgb kBlack{0, 0, 0}, kWhite{1, 1, 1}, kGrey{0xAA / 255.0, 0xAA / 255.0, 0xAA / 255.0},
    kCyan{0x7A / 255.0, 0xE5 / 255.0, 0xF8 / 255.0}, kRed{1, 0, 0}, kGreen{0, 0.5, 0},
    kLight{0xF0 / 255.0, 0xF0 / 255.0, 0xF0 / 255.0},
    kBlueRow{0xE8 / 255.0, 0xF4 / 255.0, 0xFD / 255.0}, kBlueText{0, 0x66 / 255.0, 0xCC / 255.0},
    kGold{1, 0xD7 / 255.0, 0};

enum class Align { left, center };

// `text` must stay the first member: the table builders write Cell{text} and leave the other
// members at their defaults.
struct Cell {
    std::string text;
    Rgb bg = kWhite;
    Rgb fg = kBlack;
    double size = 8;
    bool bold = false;
    bool italic = false;
    Align align = Align::left;
};

// `bottom_pad` is the space under the tallest cell's text; header rows raise it to 12.
struct Row {
    std::vector<Cell> cells;
    double bottom_pad = 3;
};

// `widths` decides how many columns are drawn: a row with fewer cells is filled up with blank
// ones, and cells past the last width are ignored. The builders fill the members by position, so
// their order matters.
struct Table {
    std::vector<double> widths;  // points
    std::vector<Row> rows;
    bool keep_whole = false;  // moved to the next page rather than split, when it fits one
};

// --- HTML side ---------------------------------------------------------------

struct GumboDoc {
    // Owns the parse tree. The GumboNode pointers handed around below point into it and die with
    // it; copying is deleted because two owners would destroy the same tree twice.
    explicit GumboDoc(const std::string& html) : out(gumbo_parse(html.c_str())) {}
    ~GumboDoc() { gumbo_destroy_output(&kGumboDefaultOptions, out); }
    GumboDoc(const GumboDoc&) = delete;
    GumboDoc& operator=(const GumboDoc&) = delete;
    GumboOutput* out;
};

bool is_element(const GumboNode* n, GumboTag tag) {
    // The type is tested first because `v` is a union: `v.element` may be read only for element
    // nodes.
    return n->type == GUMBO_NODE_ELEMENT && n->v.element.tag == tag;
}

std::string attribute(const GumboNode* n, const char* name) {
    if (n->type != GUMBO_NODE_ELEMENT) return "";
    const GumboAttribute* a = gumbo_get_attribute(&n->v.element.attributes, name);
    return a ? a->value : "";
}

// Compares whole space-separated names, so "ReportDetailBody" does not match an element whose
// class is "ReportDetailBodyWide", as a plain substring search would.
bool has_class(const GumboNode* n, const std::string& cls) {
    const std::string classes = attribute(n, "class");
    std::size_t start = 0;
    while (start < classes.size()) {
        std::size_t end = classes.find(' ', start);
        if (end == std::string::npos) end = classes.size();
        if (classes.compare(start, end - start, cls) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Text and whitespace nodes have no child vector and give null, which ends the descent in walk.
const GumboVector* children(const GumboNode* n) {
    if (n->type == GUMBO_NODE_ELEMENT) return &n->v.element.children;
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    return nullptr;
}

// Visits a node before its children, in document order. A false from `visit` skips only that
// node's subtree; its siblings are still visited, so a search that wants to stop must keep
// answering false.
template <typename F>
void walk(const GumboNode* n, F&& visit) {
    if (!visit(n)) return;
    if (auto kids = children(n))
        for (unsigned i = 0; i < kids->length; ++i)
            walk(static_cast<const GumboNode*>(kids->data[i]), visit);
}

// An empty `cls` accepts any class. Without `descend_into_match` the subtree of a match is
// skipped, so matches never nest: the rows of a table inside a cell are not mixed into the outer
// table's rows. The root itself is tested too.
std::vector<const GumboNode*> find_all(const GumboNode* root, GumboTag tag, const std::string& cls,
                                       bool descend_into_match = false) {
    std::vector<const GumboNode*> found;
    walk(root, [&](const GumboNode* n) {
        if (is_element(n, tag) && (cls.empty() || has_class(n, cls))) {
            found.push_back(n);
            return descend_into_match;
        }
        return true;
    });
    return found;
}

const GumboNode* first_descendant(const GumboNode* root, GumboTag tag) {
    const GumboNode* hit = nullptr;
    walk(root, [&](const GumboNode* n) {
        // walk cannot be stopped from inside, so after a hit the remaining nodes are refused one
        // by one and cannot replace the first match.
        if (hit) return false;
        if (n != root && is_element(n, tag)) {
            hit = n;
            return false;
        }
        return true;
    });
    return hit;
}

// Turns runs of blanks into one space and drops them at both ends: a space is written only when a
// further character follows and something precedes it. "  a \n b " gives "a b".
std::string collapse(const std::string& s) {
    std::string out;
    bool space = false;
    for (char c : s) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            space = true;
            continue;
        }
        if (space && !out.empty()) out += ' ';
        space = false;
        out += c;
    }
    return out;
}

void append_text(const GumboNode* n, std::string& out) {
    walk(n, [&](const GumboNode* k) {
        if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE) out += k->v.text.text;
        // Without this space the words on both sides of a <br> would run together, since the tag
        // itself carries no text.
        if (is_element(k, GUMBO_TAG_BR)) out += ' ';
        return k->type == GUMBO_NODE_ELEMENT || k->type == GUMBO_NODE_DOCUMENT;
    });
}

std::string cell_text(const GumboNode* cell) {
    std::string out;
    // When a cell holds a <pre>, only the text of the first one is taken and the rest of the cell
    // is left out.
    if (auto pre = first_descendant(cell, GUMBO_TAG_PRE))
        append_text(pre, out);
    else
        append_text(cell, out);
    return collapse(out);
}

std::vector<std::vector<std::string>> table_rows(const GumboNode* table) {
    std::vector<std::vector<std::string>> rows;
    // Searches the whole subtree rather than direct children, because the parser puts a tbody
    // between table and tr.
    for (const GumboNode* tr : find_all(table, GUMBO_TAG_TR, "")) {
        std::vector<std::string> cells;
        if (auto kids = children(tr))
            for (unsigned i = 0; i < kids->length; ++i) {
                auto c = static_cast<const GumboNode*>(kids->data[i]);
                if (is_element(c, GUMBO_TAG_TD) || is_element(c, GUMBO_TAG_TH))
                    cells.push_back(cell_text(c));
            }
        // Rows without a td or th are dropped, so row indices count only rows with cells. The
        // table builders rely on index 0 being the header.
        if (!cells.empty()) rows.push_back(std::move(cells));
    }
    return rows;
}

// One thing of a detail block, in reading order.
struct Piece {
    // `text`, `colour` and `bold` serve a line, `rows` a table and `image_file` an image; the
    // other members keep their defaults.
    enum Kind { line, table, image };
    explicit Piece(Kind k, std::string t = {}) : kind(k), text(std::move(t)) {}
    Kind kind;
    std::string text;
    Rgb colour = kBlack;
    bool bold = false;
    std::vector<std::vector<std::string>> rows;
    fs::path image_file;
};

// Splits a subtree into Pieces. Inline text gathers in `line`, which the caller owns so that a
// sentence can run across sibling nodes: "Limit <b>5</b> dB" arrives as three nodes and becomes
// one line. A break, table, image or block element flushes it first, which keeps the pieces in
// reading order.
void flatten_body(const GumboNode* n, const fs::path& html_dir, std::vector<Piece>& pieces,
                  std::string& line) {
    auto flush = [&] {
        std::string t = collapse(line);
        // Blank runs give no piece, so two <br> in a row add no empty line.
        if (!t.empty()) pieces.push_back(Piece(Piece::line, t));
        line.clear();
    };
    if (n->type == GUMBO_NODE_TEXT) {
        line += n->v.text.text;
        return;
    }
    if (n->type == GUMBO_NODE_WHITESPACE) {
        line += ' ';
        return;
    }
    if (n->type != GUMBO_NODE_ELEMENT) return;
    switch (n->v.element.tag) {
        case GUMBO_TAG_BR:
            flush();
            return;
        case GUMBO_TAG_TABLE: {
            flush();
            Piece p(Piece::table);
            p.rows = table_rows(n);
            pieces.push_back(std::move(p));
            return;
        }
        case GUMBO_TAG_IMG: {
            flush();
            Piece p(Piece::image);
            std::string src = attribute(n, "src");
            // An image embedded as a data: URI keeps an empty `image_file`, and draw_detail_block
            // draws nothing for an empty path.
            if (src.rfind("data:", 0) != 0) p.image_file = resolve_report_image(src, html_dir);
            pieces.push_back(std::move(p));
            return;
        }
        case GUMBO_TAG_H4:
        case GUMBO_TAG_H5:
        case GUMBO_TAG_P:
        case GUMBO_TAG_DIV: {
            flush();
            std::string text;
            // A block holding a table or image must be walked child by child, or append_text would
            // flatten the table's cells into one line and lose the image. Other blocks become a
            // single line piece here.
            bool has_blocks = !find_all(n, GUMBO_TAG_TABLE, "").empty() ||
                              !find_all(n, GUMBO_TAG_IMG, "").empty();
            if (has_blocks) break;
            append_text(n, text);
            text = collapse(text);
            if (!text.empty()) {
                Piece p(Piece::line, text);
                // Headings and paragraphs are bold, div lines are not. draw_detail_block uses this
                // flag to recognise a heading that must stay with the table or image after it.
                p.bold = !is_element(n, GUMBO_TAG_DIV);
                if (attribute(n, "style").find("red") != std::string::npos) p.colour = kRed;
                // The indent is added after collapse, which would have stripped leading spaces.
                if (is_element(n, GUMBO_TAG_DIV)) p.text = "    " + text;
                pieces.push_back(std::move(p));
            }
            return;
        }
        default:
            break;
    }
    if (auto kids = children(n))
        for (unsigned i = 0; i < kids->length; ++i)
            flatten_body(static_cast<const GumboNode*>(kids->data[i]), html_dir, pieces, line);
    // Ends the line of a block that was walked child by child, so its trailing text does not join
    // the text after the block.
    if (n->v.element.tag == GUMBO_TAG_DIV || n->v.element.tag == GUMBO_TAG_H4 ||
        n->v.element.tag == GUMBO_TAG_H5 || n->v.element.tag == GUMBO_TAG_P)
        flush();
}

// --- drawing side ------------------------------------------------------------

class PdfWriter {
  public:
    // Cairo reports failure through an error surface rather than a null pointer, so the
    // constructor does not fail on an unwritable path; callers ask ok() afterwards.
    explicit PdfWriter(const fs::path& file)
        : surface_(cairo_pdf_surface_create(file.c_str(), kPageWidth, kPageHeight)),
          cr_(cairo_create(surface_)) {
        y_ = kTop;
    }
    ~PdfWriter() {
        finish();
        cairo_surface_destroy(surface_);
    }
    PdfWriter(const PdfWriter&) = delete;
    PdfWriter& operator=(const PdfWriter&) = delete;

    bool ok() const { return cairo_surface_status(surface_) == CAIRO_STATUS_SUCCESS; }
    // Writes what is still buffered and closes the file; false when any of
    // the document could not be written (a full disk shows only here).
    bool finish() {
        // A null `cr_` marks the file as closed, which lets the destructor call finish again after
        // an explicit call. The drawing methods need `cr_`, so none may be called after this.
        if (cr_) {
            cairo_destroy(cr_);
            cr_ = nullptr;
            cairo_surface_finish(surface_);
        }
        return ok();
    }
    // 595.276 - 2 * 23.76 = 547.756 points. The summary table is 7.6 * 72 = 547.2 wide, so wider
    // side margins would push it past the right one.
    double content_width() const { return kPageWidth - 2 * kSide; }

    // Moves the cursor without a page check. If it passes the bottom margin, the next ensure
    // starts a page at kTop and the gap is dropped.
    void space(double pt) { y_ += pt; }

    void paragraph(const std::string& text, double size, bool bold, bool italic, Rgb colour,
                   Align align, double after) {
        auto layout = make_layout(text, size, bold, italic, content_width(), align);
        double h = layout_height(layout.get());
        // Must come before the move below, because a page break changes y_. The paragraph is
        // placed as one unit and not split between pages.
        ensure(h);
        cairo_set_source_rgb(cr_, colour.r, colour.g, colour.b);
        cairo_move_to(cr_, kSide, y_);
        pango_cairo_show_layout(cr_, layout.get());
        y_ += h + after;
    }

    // Starts a new page unless `h` points still fit on this one.
    void keep(double h) { ensure(h); }

    // The height an image of this width takes; 0 when the PNG cannot be loaded.
    double image_height(const fs::path& file, double width) {
        cairo_surface_t* img = cairo_image_surface_create_from_png(file.c_str());
        double h = 0;
        if (cairo_surface_status(img) == CAIRO_STATUS_SUCCESS) {
            double iw = cairo_image_surface_get_width(img),
                   ih = cairo_image_surface_get_height(img);
            // Must give the same height that image() uses without an explicit one, since
            // draw_detail_block reserves room with it. A PNG of 800 by 600 pixels at 432 points
            // wide takes 432 * 600 / 800 = 324.
            h = std::min(std::min(width, content_width()) * ih / iw, kPageHeight - kTop - kBottom);
        }
        cairo_surface_destroy(img);
        return h;
    }

    // false when the PNG could not be loaded
    bool image(const fs::path& file, double width, std::optional<double> height, bool centred) {
        cairo_surface_t* img = cairo_image_surface_create_from_png(file.c_str());
        if (cairo_surface_status(img) != CAIRO_STATUS_SUCCESS) {
            cairo_surface_destroy(img);
            return false;
        }
        double iw = cairo_image_surface_get_width(img), ih = cairo_image_surface_get_height(img);
        width = std::min(width, content_width());
        // An explicit height is used as given, even if it distorts the picture; otherwise the
        // height follows from the PNG's proportions.
        double h = height ? *height : width * ih / iw;
        // Shrinks to one page's usable height, 841.89 - 86.4 = 755.49, and narrows the width to
        // match: 1000 by 2000 pixels at 432 wide would be 864 high, so it becomes about 377.7 by
        // 755.49.
        if (h > kPageHeight - kTop - kBottom) {
            h = kPageHeight - kTop - kBottom;
            width = h * iw / ih;
        }
        ensure(h);
        double x = centred ? kSide + (content_width() - width) / 2 : kSide;
        // The scale makes one pixel cover width / iw points. Save and restore keep it and the
        // translation from applying to whatever is drawn next.
        cairo_save(cr_);
        cairo_translate(cr_, x, y_);
        cairo_scale(cr_, width / iw, h / ih);
        cairo_set_source_surface(cr_, img, 0, 0);
        cairo_paint(cr_);
        cairo_restore(cr_);
        cairo_surface_destroy(img);
        y_ += h;
        return true;
    }

    // Measures a row as table() draws it: the tallest cell plus the padding above and below. The
    // two calculations must change together, or the page breaks decided from lead_height no longer
    // match the drawing.
    double row_height(const Table& t, const Row& row) {
        double h = 0;
        for (std::size_t i = 0; i < t.widths.size(); ++i) {
            const Cell empty;
            const Cell& c = i < row.cells.size() ? row.cells[i] : empty;
            auto layout =
                make_layout(c.text, c.size, c.bold, c.italic, t.widths[i] - 2 * kPad, c.align);
            h = std::max(h, layout_height(layout.get()));
        }
        return h + kPad + row.bottom_pad;
    }

    // The first row never ends a page alone; `keep_whole` tables move whole.
    double lead_height(const Table& t) {
        double h = 0;
        std::size_t n = t.keep_whole ? t.rows.size() : std::min<std::size_t>(2, t.rows.size());
        for (std::size_t r = 0; r < n; ++r)
            h += row_height(t, t.rows[r]);
        return h;
    }

    // Draws the rows in order and breaks pages only between them; header rows are not repeated on
    // the next page. A table narrower than the content is centred, a wider one starts at the left
    // margin.
    void table(const Table& t) {
        double total = 0;
        for (double w : t.widths)
            total += w;
        double x0 = kSide + std::max(0.0, (content_width() - total) / 2);
        double lead = lead_height(t);
        // Moving to a new page helps only if the lead fits on one. A longer `keep_whole` table
        // starts where it is and breaks between rows.
        if (lead <= kPageHeight - kTop - kBottom) ensure(lead);
        for (const Row& row : t.rows) {
            // The layouts are made before anything is drawn, because the row's height, and with it
            // the page break and the cell boxes, depends on the tallest cell.
            std::vector<std::unique_ptr<PangoLayout, decltype(&g_object_unref)>> layouts;
            double h = 0;
            for (std::size_t i = 0; i < t.widths.size(); ++i) {
                const Cell empty;
                const Cell& c = i < row.cells.size() ? row.cells[i] : empty;
                layouts.push_back(
                    make_layout(c.text, c.size, c.bold, c.italic, t.widths[i] - 2 * kPad, c.align));
                h = std::max(h, layout_height(layouts.back().get()));
            }
            h += kPad + row.bottom_pad;
            ensure(h);
            double x = x0;
            for (std::size_t i = 0; i < t.widths.size(); ++i) {
                const Cell empty;
                const Cell& c = i < row.cells.size() ? row.cells[i] : empty;
                cairo_rectangle(cr_, x, y_, t.widths[i], h);
                cairo_set_source_rgb(cr_, c.bg.r, c.bg.g, c.bg.b);
                // Preserving the path lets the stroke outline the same rectangle. Filling first
                // keeps the border from being half covered by this cell's background.
                cairo_fill_preserve(cr_);
                cairo_set_source_rgb(cr_, 0, 0, 0);
                cairo_set_line_width(cr_, 1);
                cairo_stroke(cr_);
                cairo_set_source_rgb(cr_, c.fg.r, c.fg.g, c.fg.b);
                cairo_move_to(cr_, x + kPad, y_ + kPad);
                pango_cairo_show_layout(cr_, layouts[i].get());
                x += t.widths[i];
            }
            y_ += h;
        }
    }

  private:
    static constexpr double kPad = 3;

    void ensure(double h) {
        // The check against kTop avoids an empty page when something too tall comes up while the
        // cursor is already at the top.
        if (y_ + h > kPageHeight - kBottom && y_ > kTop) {
            cairo_show_page(cr_);
            y_ = kTop;
        }
    }

    std::unique_ptr<PangoLayout, decltype(&g_object_unref)> make_layout(const std::string& text,
                                                                        double size, bool bold,
                                                                        bool italic, double width,
                                                                        Align align) {
        PangoLayout* layout = pango_cairo_create_layout(cr_);
        PangoFontDescription* desc = pango_font_description_from_string(kFont);
        // An absolute size is in device units rather than scaled by the font resolution, so 8
        // means 8 points on the page. Pango counts in units of 1/PANGO_SCALE.
        pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
        if (bold) pango_font_description_set_weight(desc, PANGO_WEIGHT_BOLD);
        if (italic) pango_font_description_set_style(desc, PANGO_STYLE_ITALIC);
        pango_layout_set_font_description(layout, desc);
        pango_font_description_free(desc);
        pango_layout_set_width(layout, static_cast<int>(width * PANGO_SCALE));
        // Breaks inside a word when it is wider than the line, so long paths or names stay within
        // a narrow cell.
        pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
        pango_layout_set_alignment(layout,
                                   align == Align::center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
        pango_layout_set_text(layout, text.c_str(), -1);
        // The caller owns the layout through this pointer; the font description could be freed
        // above because the layout keeps its own copy.
        return {layout, g_object_unref};
    }

    static double layout_height(PangoLayout* layout) {
        int w = 0, h = 0;
        pango_layout_get_size(layout, &w, &h);
        return static_cast<double>(h) / PANGO_SCALE;
    }

    // Declared before `cr_` because members are initialised in declaration order and `cr_` is
    // created from this surface.
    cairo_surface_t* surface_;
    cairo_t* cr_;
    // Top edge of the next item, in points down from the top of the page.
    double y_;
};

// The first row is the grey header and the second a cyan band, both bold; below them only the left
// column is grey. Both columns together take 6 in, or 432 points.
Table config_table(const std::vector<std::vector<std::string>>& rows) {
    Table t{{2 * kInch, 4 * kInch}, {}};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Row row;
        for (std::size_t c = 0; c < 2; ++c) {
            Cell cell{c < rows[r].size() ? rows[r][c] : ""};
            cell.size = 8;
            if (r == 0)
                cell.bg = kGrey, cell.bold = true;
            else if (r == 1)
                cell.bg = kCyan, cell.bold = true;
            else
                cell.bg = c == 0 ? kGrey : kWhite;
            row.cells.push_back(cell);
        }
        t.rows.push_back(row);
    }
    return t;
}

Table statistics_table(const std::vector<std::vector<std::string>>& rows) {
    Table t{{2 * kInch, 1 * kInch}, {}};
    // Backgrounds of the body rows by position, not by content: rows 1 to 4 are white, red, green
    // and white, and row 5 starts over with white. Reordering the rows in the HTML would move the
    // colours to other figures.
    const Rgb body[] = {kWhite, kRed, kGreen, kWhite};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Row row;
        if (r == 0) row.bottom_pad = 12;
        for (std::size_t c = 0; c < 2; ++c) {
            Cell cell{c < rows[r].size() ? rows[r][c] : ""};
            cell.size = 10;
            cell.align = Align::center;
            if (r == 0)
                cell.bg = kGrey, cell.bold = true;
            else
                cell.bg = body[(r - 1) % 4];
            // Black on full red or green is hard to read.
            if (r > 0 && (r - 1) % 4 != 0 && (r - 1) % 4 != 3) cell.fg = kWhite, cell.bold = true;
            row.cells.push_back(cell);
        }
        t.rows.push_back(row);
    }
    return t;
}

// Reads seven columns per row and colours the mark in the first. The marks are compared as exact
// strings after collapse, so any other text there stays black.
Table summary_table(const std::vector<std::vector<std::string>>& rows) {
    Table t{{0.5 * kInch, 0.8 * kInch, 0.8 * kInch, 2 * kInch, 1 * kInch, 1 * kInch, 1.5 * kInch},
            {}};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Row row;
        if (r == 0) row.bottom_pad = 12;
        for (std::size_t c = 0; c < 7; ++c) {
            Cell cell{c < rows[r].size() ? rows[r][c] : ""};
            cell.align = Align::center;
            cell.size = r == 0 ? 8 : 7;
            if (r == 0) cell.bg = kGrey, cell.bold = true;
            if (r > 0 && c == 0 && cell.text == "√") cell.fg = kGreen, cell.bold = true;
            if (r > 0 && c == 0 && cell.text == "×") cell.fg = kRed, cell.bold = true;
            row.cells.push_back(cell);
        }
        t.rows.push_back(row);
    }
    return t;
}

// Statistics and trial tables inside a detail block: header row grey-light.
Table nested_table(const std::vector<std::vector<std::string>>& rows, double width) {
    // The widest row sets the column count and the columns share `width` equally: six columns of
    // 432 points get 72 each.
    std::size_t columns = 0;
    for (const auto& r : rows)
        columns = std::max(columns, r.size());
    Table t{std::vector<double>(columns, columns ? width / static_cast<double>(columns) : width),
            {}};
    for (std::size_t r = 0; r < rows.size(); ++r) {
        Row row;
        for (std::size_t c = 0; c < columns; ++c) {
            Cell cell{c < rows[r].size() ? rows[r][c] : ""};
            cell.size = 7;
            cell.align = Align::center;
            if (r == 0) cell.bg = kLight, cell.bold = true;
            // These marks are different characters from the √ and × of the summary table, and they
            // are looked for in every column.
            if (r > 0 && cell.text == "✓") cell.fg = kGreen, cell.bold = true;
            if (r > 0 && cell.text == "✗") cell.fg = kRed, cell.bold = true;
            // A three-column table headed "Overall Summary" gets blue italic body rows. This runs
            // after the mark colours, so it replaces their text colour.
            if (r > 0 && rows[0].size() == 3 && rows[0][0] == "Overall Summary")
                cell.bg = kBlueRow, cell.fg = kBlueText, cell.italic = true;
            row.cells.push_back(cell);
        }
        t.rows.push_back(row);
    }
    return t;
}

// Draws one block as a two-column table of status mark and title followed by its description
// lines, interrupted by nested tables and images. Bodies are collected first and drawn after the
// header, wherever the header stands in the block.
void draw_detail_block(PdfWriter& pdf, const GumboNode* block, const fs::path& html_dir) {
    std::string status, title;
    std::vector<const GumboNode*> bodies;
    walk(block, [&](const GumboNode* n) {
        if (n == block) return true;
        if (n->type == GUMBO_NODE_ELEMENT && has_class(n, "ReportDetailHeader")) {
            if (auto span = first_descendant(n, GUMBO_TAG_SPAN)) append_text(span, status);
            if (auto b = first_descendant(n, GUMBO_TAG_B)) append_text(b, title);
            return false;
        }
        if (n->type == GUMBO_NODE_ELEMENT && has_class(n, "ReportDetailBody")) {
            bodies.push_back(n);
            return false;
        }
        return true;
    });
    status = collapse(status);
    const double left = 0.5 * kInch, right = 5.5 * kInch;
    Row head;
    head.bottom_pad = 12;
    Cell mark{status};
    // Anything but an exact √ is shown in red, a missing status included.
    mark.bg = kGrey, mark.size = 12, mark.bold = true, mark.fg = status == "√" ? kGreen : kRed;
    Cell name{collapse(title)};
    name.bg = kGrey, name.fg = kWhite, name.bold = true, name.size = 8;
    head.cells = {mark, name};
    // Runs of description lines are short: each moves to a new page whole.
    Table current{{left, right}, {head}, true};

    std::vector<Piece> pieces;
    for (const GumboNode* body : bodies) {
        std::string line;
        if (auto kids = children(body))
            for (unsigned i = 0; i < kids->length; ++i)
                flatten_body(static_cast<const GumboNode*>(kids->data[i]), html_dir, pieces, line);
        // Picks up inline text after the body's last block or break, which nothing else has
        // flushed.
        std::string rest = collapse(line);
        if (!rest.empty()) pieces.push_back(Piece(Piece::line, rest));
    }
    // A last line that is a heading (bold, such as "Trial 2 Images:") goes to
    // the page of the `next` points that follow it.
    auto flush_table = [&](double next = 0) {
        if (current.rows.empty()) return;
        const Row& tail = current.rows.back();
        // Ordinary text may be parted from what follows. The block's own title cell is bold too,
        // so a header directly followed by an image also stays with it.
        if (tail.cells.size() < 2 || !tail.cells[1].bold) next = 0;
        // Rows before the heading are drawn first, so only the heading moves along. With a title,
        // a text line and "Trial 2 Images:" before a 324-point image, the first two stay on the
        // page and the heading's height plus 328 points is reserved for the rest.
        if (next > 0 && current.rows.size() > 1) {
            Row last = current.rows.back();
            current.rows.pop_back();
            pdf.table(current);
            // `last` is a copy, since pop_back has destroyed the row that `tail` referred to.
            current.rows = {last};
        }
        if (next > 0) pdf.keep(pdf.lead_height(current) + next);
        pdf.table(current);
        current.rows.clear();
    };
    for (const Piece& p : pieces) {
        if (p.kind == Piece::line) {
            Row row;
            Cell text{p.text};
            text.fg = p.colour, text.bold = p.bold;
            row.cells = {Cell{}, text};
            current.rows.push_back(row);
        } else if (p.kind == Piece::table) {
            Table nested = nested_table(p.rows, left + right);
            nested.keep_whole = true;
            // The extra 4 points match the space(4) between the heading and the table; the image
            // branch does the same.
            flush_table(pdf.lead_height(nested) + 4);
            pdf.space(4);
            pdf.table(nested);
            pdf.space(4);
        } else if (!p.image_file.empty()) {
            flush_table(pdf.image_height(p.image_file, left + right) + 4);
            pdf.space(4);
            // A PNG that cannot be loaded leaves a red line with its path in place of the picture,
            // and the report goes on.
            if (!pdf.image(p.image_file, left + right, std::nullopt, true))
                pdf.paragraph("图片无法加载: " + p.image_file.string(), 8, false, false, kRed,
                              Align::left, 0);
            pdf.space(4);
        }
    }
    flush_table();
    pdf.space(20);
}

bool overall_fail(const std::vector<std::vector<std::string>>& summary) {
    // Row 0 is the header and does not count. One row whose first cell is not exactly √ is enough
    // to turn the verdict to FAIL.
    for (std::size_t r = 1; r < summary.size(); ++r)
        if (!summary[r].empty() && summary[r][0] != "√") return true;
    return false;
}

}  // namespace

// The report's own title, which names the standard and rate it was run for.
std::string report_title(const std::string& html) {
    const auto open = html.find("<title>");
    // A missing opening tag passes its npos on, so the one test below covers both tags. The 7 used
    // after it is the length of "<title>".
    const auto close = open == std::string::npos ? open : html.find("</title>", open);
    if (close == std::string::npos) return "10GBase-T Compliance Test Report";
    return std::string(util::trim(std::string_view(html).substr(open + 7, close - open - 7)));
}

// Answers a status and a message instead of throwing standard exceptions. An existing file at
// `pdf_path` is not touched until the rename, so a failure while drawing leaves it as it was.
Json write_simplified_pdf(const fs::path& html_path, const fs::path& pdf_path,
                          const fs::path& logo_path) {
    try {
        auto html = util::read_text_file(html_path);
        if (!html) return {{"status", "error"}, {"message", "PDF转换失败: HTML文件不存在"}};
        GumboDoc doc(*html);
        const GumboNode* root = doc.out->document;
        fs::path html_dir = html_path.parent_path();

        auto config = find_all(root, GUMBO_TAG_TABLE, "TestConfigDetailsTable");
        auto stats = find_all(root, GUMBO_TAG_TABLE, "TestStatisticsTable");
        auto summaries = find_all(root, GUMBO_TAG_TABLE, "OverallSummaryTable");
        auto details = find_all(root, GUMBO_TAG_DIV, "ReportDetailBlock");
        // The first table of this class is the summary that decides PASS or FAIL; any further ones
        // are drawn under "Report Detail".
        auto summary_rows = summaries.empty() ? std::vector<std::vector<std::string>>{}
                                              : table_rows(summaries.front());
        bool fail = overall_fail(summary_rows);

        // A bare file name has an empty parent path; absolute() gives it a directory to create.
        fs::create_directories(fs::absolute(pdf_path).parent_path());
        const fs::path temp = util::atomic_write_temp_path(pdf_path);
        // Removes the temporary file on every way out, early returns and exceptions included.
        // After a successful rename nothing is left at that path, and the error code keeps the
        // destructor from throwing.
        struct Unfinished {
            const fs::path& path;
            ~Unfinished() {
                std::error_code ignored;
                fs::remove(path, ignored);
            }
        } unfinished{temp};
        {
            // The inner scope destroys the writer before the rename, and on an early return before
            // `unfinished` removes the file.
            PdfWriter pdf(temp);
            if (!pdf.ok()) return {{"status", "error"}, {"message", "PDF文件生成失败"}};
            std::error_code ec;
            if (fs::exists(logo_path, ec)) {
                // 72 by 18 points whatever the picture's proportions; a logo that exists but
                // cannot be loaded is replaced by the name as text.
                if (!pdf.image(logo_path, 1 * kInch, 0.25 * kInch, false))
                    pdf.paragraph("KESTA", 12, false, false, kGold, Align::left, 0);
                pdf.space(10);
            }
            pdf.paragraph(report_title(*html), 18, true, false, kBlack, Align::center, 10);
            pdf.paragraph(fail ? "FAIL" : "PASS", 18, true, false, fail ? kRed : kGreen,
                          Align::center, 20);

            pdf.paragraph("Test Configuration Details", 14, true, false, kBlack, Align::left, 12);
            if (!config.empty()) {
                pdf.table(config_table(table_rows(config.front())));
                pdf.space(20);
            }
            pdf.paragraph("Summary of Results", 14, true, false, kBlack, Align::left, 12);
            if (!stats.empty()) {
                pdf.table(statistics_table(table_rows(stats.front())));
                pdf.space(20);
            }
            if (!summary_rows.empty()) {
                pdf.table(summary_table(summary_rows));
                pdf.space(20);
            }
            // The heading never ends a page without the start of the first block.
            if (!details.empty()) pdf.keep(160);
            pdf.paragraph("Report Detail", 14, true, false, kBlack, Align::left, 12);
            // Starts at 1 because table 0 was drawn above as the summary.
            for (std::size_t i = 1; i < summaries.size(); ++i) {
                Table t{{0.5 * kInch, 5.5 * kInch}, {}};
                auto rows = table_rows(summaries[i]);
                for (std::size_t r = 0; r < rows.size(); ++r) {
                    Row row;
                    for (std::size_t c = 0; c < 2; ++c) {
                        Cell cell{c < rows[r].size() ? rows[r][c] : ""};
                        if (r == 0) {
                            cell.bg = kGrey, cell.bold = true, cell.fg = kWhite;
                            row.bottom_pad = 12;
                            // Overrides the white set just before for the status cell: green for
                            // √, red for anything else.
                            if (c == 0) cell.size = 12, cell.fg = cell.text == "√" ? kGreen : kRed;
                        }
                        row.cells.push_back(cell);
                    }
                    t.rows.push_back(row);
                }
                pdf.table(t);
                pdf.space(20);
            }
            for (const GumboNode* block : details)
                draw_detail_block(pdf, block, html_dir);
            pdf.space(20);
            pdf.paragraph(
                "Note: This is a simplified PDF version of the HTML report. For complete details, "
                "please refer to the original HTML report.",
                9, false, true, kBlack, Align::left, 0);
            // Called explicitly because the destructor also finishes the file but has no way to
            // report that writing failed.
            if (!pdf.finish()) return {{"status", "error"}, {"message", "PDF文件生成失败"}};
        }
        std::error_code ec;
        fs::rename(temp, pdf_path, ec);
        // The rename alone is not taken as proof: the target must also exist and hold at least one
        // byte before success is answered.
        if (ec || !fs::exists(pdf_path) || fs::file_size(pdf_path) == 0) {
            return {{"status", "error"}, {"message", "PDF文件生成失败"}};
        }
        return {{"status", "success"}, {"message", "PDF转换成功: " + pdf_path.string()}};
    } catch (const std::exception& e) {
        // Also reached by the filesystem calls above that take no error code, such as
        // create_directories and file_size, which throw on failure.
        util::error("[PDF] 简化PDF生成失败:", e.what());
        return {{"status", "error"}, {"message", std::string("PDF转换失败: ") + e.what()}};
    }
}

}  // namespace kesta::reports
