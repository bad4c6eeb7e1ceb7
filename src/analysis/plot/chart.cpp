/*
 * Renders a Chart of stacked panels to a PNG file. render_png first proves that a temporary file
 * can be written, then has PLplot draw into a cairo recording surface, replays that recording onto
 * a pixel image, and renames the finished file to its final name. PLplot is used only while a
 * process-wide mutex is held, whereas replay and compression run without it. One Palette per chart
 * hands out colour indices to the drawing helpers, which share PLplot's current character size and
 * therefore restore it after changing it. Dense curves are thinned to what the pixel columns can
 * show.
 */
#include "analysis/plot/chart.hpp"

#include <cairo.h>
#include <plplot/plplot.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>

#include "analysis/plot/png_file.hpp"

namespace kesta::analysis::plot {

namespace {

// PLplot keeps its current stream in global state, so everything from creating a stream to ending
// it has to happen under this one lock. The local static is constructed on first use, which C++
// makes thread-safe.
std::mutex& plplot_mutex() {
    static std::mutex m;
    return m;
}

// PLplot ends the process on a fatal error unless its exit handler leaves by
// other means; turning that into an exception keeps the server alive.
int throw_on_plplot_exit(const char* message) {
    throw std::runtime_error(std::string("PLplot: ") + (message ? message : ""));
}

}  // namespace

void prepare_charts() {
    static std::once_flag once;
    // Later calls do nothing, so every render may call this. The final argument 0 of setenv keeps
    // a font family that the environment has already set.
    std::call_once(once, [] {
        // Latin text in DejaVu Sans; Chinese from the simplified-Chinese face so
        // that no Japanese glyph forms slip in.
        ::setenv("PLPLOT_FREETYPE_SANS_FAMILY", "DejaVu Sans,Noto Sans CJK SC", 0);
        plsexit(throw_on_plplot_exit);
    });
}

namespace {

// PLplot reads '#' as its escape character.
std::string escape_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out += c;
        // Doubling makes PLplot print the character itself: "Lane #1" is passed on as "Lane ##1".
        if (c == '#') out += '#';
    }
    return out;
}

// Base character size for the whole chart. A helper that calls plschr with another value must set
// this one again, or the text drawn after it changes size.
constexpr double TEXT_SCALE = 0.65;

// A polyline is thinned only when it has this many points per pixel column,
// and then kept at the extremes of each fraction of a column.
constexpr double THIN_POINTS_PER_COLUMN = 8;
// With 1000 columns thinning starts above 8000 points and forms 2000 buckets across the range,
// each keeping at most four points, so roughly 8000 points remain inside the range however long
// the record is.
constexpr double THIN_SUBCOLUMNS = 2;

constexpr double TITLE_SCALE = 1.15;
const Rgb GRID_COLOR{176, 176, 176};
const Rgb BLACK{0, 0, 0};
const Rgb WHITE{255, 255, 255};

// Colour indices of cmap0, handed out per chart.
class Palette {
  public:
    // Returns the slot already given to this colour or defines the next free one. Equal colours
    // share a slot, so only distinct colours count towards the limit: 63 of them, since slot 0 is
    // the background.
    int index(Rgb c) {
        auto it = indices_.find(key(c));
        if (it != indices_.end()) return it->second;
        int i = next_++;
        if (i >= SIZE) throw std::runtime_error("chart uses too many colours");
        plscol0(i, c.r, c.g, c.b);
        indices_[key(c)] = i;
        return i;
    }
    void use(Rgb c) { plcol0(index(c)); }
    // Widths are given for 100 dpi; the device counts pixels.
    void width(double w) const { plwidth(w * width_scale); }
    double width_scale = 1.0;
    static constexpr int SIZE = 64;

  private:
    // Unique as long as each channel stays within 0 to 255; orange {255, 165, 0} becomes 16753920.
    static int key(Rgb c) { return (c.r << 16) | (c.g << 8) | c.b; }
    std::map<int, int> indices_;
    // Starts at 1 because PLplot reserves index 0 of cmap0 for the background, which plscolbg
    // sets.
    int next_ = 1;
};

// Common range of the finite values in both vectors; NaN and infinities are ignored, and the
// fallback is used when nothing finite is left.
Range data_range(const std::vector<double>& a, const std::vector<double>& b, Range fallback) {
    double lo = INFINITY, hi = -INFINITY;
    for (const auto* v : {&a, &b})
        for (double x : *v)
            if (std::isfinite(x)) lo = std::min(lo, x), hi = std::max(hi, x);
    if (!std::isfinite(lo)) return fallback;
    return {lo, hi};
}

Range widen(Range r) {
    // Equal bounds would give PLplot a window without extent and make legend_corner divide by
    // zero. A constant 5 becomes 4.75 to 5.25, and a constant 0 becomes -1 to 1.
    if (!(r.max > r.min)) {
        double pad = r.min == 0 ? 1.0 : std::abs(r.min) * 0.05;
        return {r.min - pad, r.max + pad};
    }
    return r;
}

Range x_range_of(const Axes& ax) {
    if (ax.x_range) return widen(*ax.x_range);
    std::vector<double> xs;
    for (const auto& l : ax.lines)
        xs.insert(xs.end(), l.x.begin(), l.x.end());
    for (const auto& m : ax.markers)
        xs.insert(xs.end(), m.x.begin(), m.x.end());
    std::vector<double> edges;
    // Bars contribute their edges instead of their centres, so the outermost ones are not cut in
    // half: centre 3 with width 0.8 adds 2.6 and 3.4.
    for (const auto& b : ax.bars)
        for (double c : b.centers)
            edges.push_back(c - b.width / 2), edges.push_back(c + b.width / 2);
    return widen(data_range(xs, edges, {0, 1}));
}

Range y_range_of(const Axes& ax) {
    if (ax.y_range) return widen(*ax.y_range);
    std::vector<double> ys;
    for (const auto& l : ax.lines)
        ys.insert(ys.end(), l.y.begin(), l.y.end());
    for (const auto& m : ax.markers)
        ys.insert(ys.end(), m.y.begin(), m.y.end());
    // Bars grow from zero, so zero must lie in the range when there are any. Without bars the
    // value is removed again, and a curve around 500 is not squeezed by a forced zero.
    std::vector<double> hs{0.0};
    for (const auto& b : ax.bars)
        hs.insert(hs.end(), b.heights.begin(), b.heights.end());
    if (ax.bars.empty()) hs.clear();
    Range r = data_range(ys, hs, {0, 1});
    // Five percent of room above and below: data from 0 to 10 is shown from -0.5 to 10.5. For flat
    // data the pad is zero and widen supplies the extent.
    double pad = (r.max - r.min) * 0.05;
    return widen({r.min - pad, r.max + pad});
}

void draw_line(const Line& line, Range xr, double columns, Palette& pal) {
    if (line.x.size() != line.y.size()) throw std::runtime_error("line x and y differ in length");
    pal.use(line.color);
    pal.width(line.width);
    std::vector<double> xs, ys;
    // Draws the run of finite points gathered so far and empties the buffers for the next one.
    // Non-finite samples thus leave a gap instead of being bridged, and a run of a single point
    // draws nothing.
    auto flush = [&] {
        if (xs.size() >= 2) {
            const auto thin = thin_polyline(xs, ys, xr, columns);
            plline(static_cast<PLINT>(thin.x.size()), thin.x.data(), thin.y.data());
        }
        xs.clear();
        ys.clear();
    };
    for (std::size_t i = 0; i < line.x.size(); ++i) {
        if (std::isfinite(line.x[i]) && std::isfinite(line.y[i])) {
            xs.push_back(line.x[i]);
            ys.push_back(line.y[i]);
        } else {
            flush();
        }
    }
    // The last run normally ends with the data and not with a non-finite sample, so it still has
    // to be drawn.
    flush();
}

void draw_markers(const Markers& m, Palette& pal) {
    if (m.x.size() != m.y.size()) throw std::runtime_error("marker x and y differ in length");
    pal.use(m.color);
    plschr(0, TEXT_SCALE * 1.1 * m.size);
    std::vector<double> xs, ys;
    for (std::size_t i = 0; i < m.x.size(); ++i)
        if (std::isfinite(m.x[i]) && std::isfinite(m.y[i]))
            xs.push_back(m.x[i]), ys.push_back(m.y[i]);
    // The dot is a text glyph, so its size follows the character scale set above, and the line
    // below must put the common scale back.
    if (!xs.empty()) plstring(static_cast<PLINT>(xs.size()), xs.data(), ys.data(), "●");
    plschr(0, TEXT_SCALE);
}

void draw_bars(const Bars& b, Palette& pal) {
    if (b.centers.size() != b.heights.size())
        throw std::runtime_error("bar centres and heights differ in length");
    const double h = b.width / 2;
    for (std::size_t i = 0; i < b.centers.size(); ++i) {
        // A bar of zero height would still leave its outline as a stroke on the baseline, so it is
        // skipped along with non-finite ones.
        if (!std::isfinite(b.centers[i]) || !std::isfinite(b.heights[i]) || b.heights[i] == 0)
            continue;
        // The rectangle starts on the zero line, and a negative height simply extends downwards.
        // The fifth point repeats the first: plfill takes four corners, while plline needs all
        // five to close the outline. Filling comes first so that the edge stays visible.
        double xs[5] = {b.centers[i] - h, b.centers[i] + h, b.centers[i] + h, b.centers[i] - h,
                        b.centers[i] - h};
        double ys[5] = {0, 0, b.heights[i], b.heights[i], 0};
        pal.use(b.fill);
        plfill(4, xs, ys);
        pal.use(b.edge);
        pal.width(0.5);
        plline(5, xs, ys);
    }
}

// Room for the y tick labels, in character heights, from the widest label
// PLplot may write for this range.
double y_label_offset(Range y) {
    double span = std::abs(y.max - y.min);
    double mag = std::max(std::abs(y.min), std::abs(y.max));
    int int_digits = mag >= 1 ? static_cast<int>(std::floor(std::log10(mag))) + 1 : 1;
    if (int_digits > 5) int_digits = 3;  // PLplot switches to a scaled axis
    // Small spans need decimals to tell the ticks apart. For 0 to 0.2 the logarithm floors to -1,
    // giving 2 decimals; with one integer digit and the point that makes 4 characters and an
    // offset of 1.6 + 0.75 * 4 = 4.6.
    int decimals = span > 0 && span < 5
                       ? std::clamp(1 - static_cast<int>(std::floor(std::log10(span))), 0, 4)
                       : 0;
    double chars = int_digits + (decimals ? decimals + 1 : 0) + (y.min < 0 ? 1 : 0);
    return 1.6 + 0.75 * chars;
}

// The corner whose legend box would cover the fewest drawn points.
PLINT legend_corner(const Axes& ax, Range xr, Range yr, const std::vector<std::string>& texts) {
    std::size_t longest = 0;
    for (const auto& t : texts)
        longest = std::max(longest, t.size());
    // Estimated box size as a fraction of the panel, capped at half of it. Ten bytes of text and
    // two entries give 0.22 by 0.13. Lengths are UTF-8 bytes, so a Chinese character counts as
    // three and the estimate becomes wider.
    const double w = std::min(0.5, 0.08 + 0.014 * longest),
                 h = std::min(0.5, 0.02 + 0.055 * texts.size());
    // The order must match the hits indices used in count.
    const PLINT corners[4] = {
        PL_POSITION_TOP | PL_POSITION_RIGHT, PL_POSITION_TOP | PL_POSITION_LEFT,
        PL_POSITION_BOTTOM | PL_POSITION_RIGHT, PL_POSITION_BOTTOM | PL_POSITION_LEFT};
    std::size_t hits[4] = {0, 0, 0, 0};
    auto count = [&](const std::vector<double>& xs, const std::vector<double>& ys) {
        for (std::size_t i = 0; i < xs.size() && i < ys.size(); ++i) {
            const double u = (xs[i] - xr.min) / (xr.max - xr.min),
                         v = (ys[i] - yr.min) / (yr.max - yr.min);
            // Written as a negation so that NaN coordinates are rejected together with points
            // outside the panel.
            if (!(u >= 0 && u <= 1 && v >= 0 && v <= 1)) continue;
            const bool right = u >= 1 - w, left = u <= w, top = v >= 1 - h, bottom = v <= h;
            hits[0] += top && right;
            hits[1] += top && left;
            hits[2] += bottom && right;
            hits[3] += bottom && left;
        }
    };
    for (const auto& l : ax.lines) {
        // Sample long segments too, so a line crossing a corner counts.
        std::vector<double> xs, ys;
        // Writing i + 1 < size avoids the unsigned wrap that size - 1 would cause for an empty
        // line. Each segment contributes its start and seven points between its ends.
        for (std::size_t i = 0; i + 1 < l.x.size() && i + 1 < l.y.size(); ++i)
            for (int k = 0; k < 8; ++k) {
                xs.push_back(l.x[i] + (l.x[i + 1] - l.x[i]) * k / 8.0);
                ys.push_back(l.y[i] + (l.y[i + 1] - l.y[i]) * k / 8.0);
            }
        count(xs, ys);
    }
    for (const auto& m : ax.markers)
        count(m.x, m.y);
    std::size_t best = 0;
    // The strict comparison keeps the earlier corner on a tie, so an otherwise equal choice falls
    // to the top right.
    for (std::size_t i = 1; i < 4; ++i)
        if (hits[i] < hits[best]) best = i;
    return corners[best];
}

// `columns`: the panel's width in device pixels.
void draw_axes(const Axes& ax, double vx0, double vx1, double vy0, double vy1, double columns,
               Palette& pal) {
    const Range xr = x_range_of(ax), yr = y_range_of(ax);
    // The viewport comes first because plwind maps the data range onto the current one.
    plvpor(vx0, vx1, vy0, vy1);
    plwind(xr.min, xr.max, yr.min, yr.max);

    double bx[5] = {xr.min, xr.max, xr.max, xr.min, xr.min};
    double by[5] = {yr.min, yr.min, yr.max, yr.max, yr.min};
    // Everything is painted over what came before: background, grid, bars, lines, markers, texts,
    // then frame and legend. Moving the background fill later would hide the data.
    pal.use(ax.background);
    plfill(4, bx, by);

    if (ax.grid) {
        pal.use(GRID_COLOR);
        pal.width(0.6);
        plbox("g", 0, 0, "g", 0, 0);
    }
    for (const auto& b : ax.bars)
        draw_bars(b, pal);
    for (const auto& l : ax.lines)
        draw_line(l, xr, columns, pal);
    for (const auto& m : ax.markers)
        draw_markers(m, pal);
    for (const auto& t : ax.texts) {
        pal.use(t.color);
        plschr(0, TEXT_SCALE * t.size);
        // Direction 1, 0 keeps the text horizontal, and justification 0 makes it begin at the
        // given point.
        plptex(t.x, t.y, 1, 0, 0, escape_text(t.text).c_str());
        plschr(0, TEXT_SCALE);
    }

    // The frame comes after the data so that curves along the border do not cover ticks and edges.
    // Tick intervals of 0 let PLplot choose them, and the v option writes the y labels upright.
    pal.use(BLACK);
    pal.width(1.0);
    plbox("bcnst", 0, 0, "bcnstv", 0, 0);
    if (!ax.x_label.empty()) plmtex("b", 3.0, 0.5, 0.5, escape_text(ax.x_label).c_str());
    // The distance from the axis depends on the tick labels, so long numbers do not run into the
    // axis title.
    if (!ax.y_label.empty())
        plmtex("l", y_label_offset(yr), 0.5, 0.5, escape_text(ax.y_label).c_str());
    if (!ax.title.empty()) {
        plschr(0, TEXT_SCALE * TITLE_SCALE);
        plmtex("t", 1.0, 0.5, 0.5, escape_text(ax.title).c_str());
        plschr(0, TEXT_SCALE);
    }

    if (ax.legend) {
        std::vector<std::string> texts;
        // These vectors are parallel: pllegend reads entry i from each of them. Every branch below
        // must therefore push to all of them, with neutral fillers where a line has no symbol or a
        // marker no line.
        std::vector<PLINT> opts, line_colors, line_styles, text_colors;
        std::vector<PLFLT> line_widths;
        // Labelled markers follow the lines, drawn with the dot they use.
        std::vector<PLINT> symbol_colors, symbol_numbers;
        std::vector<PLFLT> symbol_scales;
        std::vector<const char*> symbols;
        for (const auto& l : ax.lines) {
            if (l.label.empty()) continue;
            texts.push_back(escape_text(l.label));
            opts.push_back(PL_LEGEND_LINE);
            line_colors.push_back(pal.index(l.color));
            line_styles.push_back(1);
            line_widths.push_back(l.width * pal.width_scale);
            text_colors.push_back(pal.index(BLACK));
            symbol_colors.push_back(0), symbol_numbers.push_back(0), symbol_scales.push_back(1.0);
            symbols.push_back("");
        }
        for (const auto& m : ax.markers) {
            if (m.label.empty()) continue;
            texts.push_back(escape_text(m.label));
            opts.push_back(PL_LEGEND_SYMBOL);
            line_colors.push_back(0), line_styles.push_back(1), line_widths.push_back(1.0);
            text_colors.push_back(pal.index(BLACK));
            symbol_colors.push_back(pal.index(m.color));
            symbol_numbers.push_back(1);
            symbol_scales.push_back(m.size);
            symbols.push_back("●");
        }
        if (!texts.empty()) {
            // Pointers are collected only once texts is complete, since a growing vector moves its
            // strings and would leave earlier c_str() results dangling.
            std::vector<const char*> text_ptrs;
            for (const auto& t : texts)
                text_ptrs.push_back(t.c_str());
            const auto n = static_cast<PLINT>(texts.size());
            // Placeholders for the colour-box arguments of pllegend, which no entry here uses.
            std::vector<PLINT> unused_i(texts.size(), 0);
            std::vector<PLFLT> unused_f(texts.size(), 1.0);
            PLFLT legend_w = 0, legend_h = 0;
            pllegend(&legend_w, &legend_h, PL_LEGEND_BACKGROUND | PL_LEGEND_BOUNDING_BOX,
                     legend_corner(ax, xr, yr, texts) | PL_POSITION_INSIDE | PL_POSITION_VIEWPORT,
                     0.01, 0.02, 0.06, pal.index(WHITE), pal.index(GRID_COLOR), 1, 0, 0, n,
                     opts.data(), 1.0, TEXT_SCALE * 1.1, 1.8, 0.0, text_colors.data(),
                     text_ptrs.data(), unused_i.data(), unused_i.data(), unused_f.data(),
                     unused_f.data(), line_colors.data(), line_styles.data(), line_widths.data(),
                     symbol_colors.data(), symbol_scales.data(), symbol_numbers.data(),
                     symbols.data());
        }
    }
}

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
struct ContextFree {
    void operator()(cairo_t* c) const { cairo_destroy(c); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;
using Context = std::unique_ptr<cairo_t, ContextFree>;

// A cairo context keeps its first error and ignores the drawing calls after it, so one test at the
// end covers the whole sequence.
void throw_if_failed(cairo_t* cr) {
    if (cairo_status(cr) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error(std::string("chart drawing failed: ") +
                                 cairo_status_to_string(cairo_status(cr)));
}

struct PixelSize {
    int w = 0, h = 0;
};

PixelSize pixel_size(const Chart& chart) {
    const PixelSize px{static_cast<int>(std::lround(chart.width_in * chart.dpi)),
                       static_cast<int>(std::lround(chart.height_in * chart.dpi))};
    // The upper limit bounds the pixel buffer: 20000 by 20000 at four bytes each is already 1.6
    // billion bytes.
    if (px.w < 16 || px.h < 16 || px.w > 20000 || px.h > 20000)
        throw std::runtime_error("chart size out of range");
    return px;
}

// PLplot (its extcairo device) records the chart's drawing operations; only
// this part needs PLplot's lock. The recording starts with the figure
// background, as the pngcairo device paints it, so that replaying it gives
// that device's pixels exactly.
Surface record_locked(const Chart& chart, PixelSize px) {
    // Null extents make the recording unbounded. Cairo reports failure through a surface in an
    // error state and not through a null pointer, hence the status test.
    Surface recording(cairo_recording_surface_create(CAIRO_CONTENT_COLOR_ALPHA, nullptr));
    if (cairo_surface_status(recording.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("no memory for the chart");
    // Declared after the recording so that it is destroyed before it; it must also outlive the
    // PLplot stream that draws through it.
    const Context cr(cairo_create(recording.get()));
    cairo_set_source_rgb(cr.get(), chart.background.r / 255.0, chart.background.g / 255.0,
                         chart.background.b / 255.0);
    cairo_paint(cr.get());

    PLINT stream = 0;
    // A fresh stream becomes the current one, so no setting of an earlier chart carries over.
    plmkstrm(&stream);
    bool open = true;
    try {
        // Device, page size, background and number of colours have to be set before plinit, which
        // opens the device with them.
        plsdev("extcairo");
        plspage(chart.dpi, chart.dpi, px.w, px.h, 0, 0);
        plscolbg(chart.background.r, chart.background.g, chart.background.b);
        plscmap0n(Palette::SIZE);
        plinit();
        // Hands the cairo context to the extcairo device. It must follow plinit and precede all
        // drawing, because the device has no surface of its own.
        pl_cmd(PLESC_DEVINIT, cr.get());
        pladv(0);
        plschr(0, TEXT_SCALE);
        Palette pal;
        // At 200 dpi the factor is 2, so a line of width 1.5 is drawn 3 pixels wide.
        pal.width_scale = chart.dpi / 100.0;

        // Fixed margins in inches, so text keeps its room at any figure size.
        const double left = 0.95 / chart.width_in, right = 1 - 0.45 / chart.width_in;
        const double top = 1 - 0.45 / chart.height_in, bottom = 0.6 / chart.height_in;
        const auto n = chart.panels.size();
        // Besides skipping an empty chart, this keeps the unsigned n - 1 below from wrapping.
        if (n > 0) {
            const double avail = top - bottom;
            // The n panels and the n - 1 gaps, each a fraction panel_gap of a panel's height, must
            // fill avail exactly. With avail 0.8, two panels and a gap of 0.5, h is 0.8 / 2.5 =
            // 0.32 and the second panel starts 0.48 below the first.
            const double h = avail / (n + chart.panel_gap * (n - 1));
            for (std::size_t i = 0; i < n; ++i) {
                const double y1 = top - i * h * (1 + chart.panel_gap);
                draw_axes(chart.panels[i], left, right, y1 - h, y1, (right - left) * px.w, pal);
            }
        }
        plend1();
        open = false;
    } catch (...) {
        // Ends the stream on failure as well; otherwise every failed chart would leave an open
        // stream behind in PLplot.
        if (open) plend1();
        throw;
    }
    throw_if_failed(cr.get());
    return recording;
}

// Rasterising and compressing, the costly part of a dense or a large chart,
// run outside the lock, so charts of concurrent analyses overlap there.
void replay_to_png(cairo_surface_t* recording, PixelSize px, const std::filesystem::path& out) {
    const Surface image(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, px.w, px.h));
    if (cairo_surface_status(image.get()) != CAIRO_STATUS_SUCCESS)
        throw std::runtime_error("no memory for the chart's pixels");
    {
        const Context cr(cairo_create(image.get()));
        // SOURCE copies the recorded pixels including their alpha instead of blending them with
        // the blank image.
        cairo_set_operator(cr.get(), CAIRO_OPERATOR_SOURCE);
        cairo_set_source_surface(cr.get(), recording, 0, 0);
        cairo_paint(cr.get());
        throw_if_failed(cr.get());
    }
    // Cairo requires a flush before its pixel memory is read directly, since drawing may still be
    // pending.
    cairo_surface_flush(image.get());
    const int stride = cairo_image_surface_get_stride(image.get());
    const auto* data = cairo_image_surface_get_data(image.get());
    // Rows are stride bytes apart, which can be more than four times the width. The pointer leads
    // into memory owned by image, so image must live until write_png returns.
    write_png({{data, static_cast<std::size_t>(stride) * px.h}, px.w, px.h, stride}, out);
}

// A name of its own for every chart being written, also within one process.
std::filesystem::path part_file_for(const std::filesystem::path& path) {
    static std::atomic<unsigned long> serial{0};
    auto tmp = path;
    // The process id separates processes and the atomic counter separates threads. Appending to
    // the target's own name keeps both files in one directory, so the final rename does not cross
    // file systems: "eye.png" becomes something like "eye.png.part4711-1".
    tmp += ".part" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
    return tmp;
}

}  // namespace

Rgb named_color(std::string_view name) {
    // Short names are not always aliases of the long ones: "r", "c" and "m" are darker than "red",
    // "cyan" and "magenta". Lookup is case-sensitive, and an unknown name yields a default Rgb
    // instead of an error.
    static const std::map<std::string_view, Rgb> colors = {
        {"black", {0, 0, 0}},           {"white", {255, 255, 255}},
        {"red", {255, 0, 0}},           {"r", {191, 0, 0}},
        {"blue", {0, 0, 255}},          {"b", {0, 0, 255}},
        {"green", {0, 128, 0}},         {"g", {0, 128, 0}},
        {"cyan", {0, 255, 255}},        {"c", {0, 191, 191}},
        {"magenta", {255, 0, 255}},     {"m", {191, 0, 191}},
        {"darkmagenta", {139, 0, 139}}, {"orange", {255, 165, 0}},
        {"limegreen", {50, 205, 50}},   {"gray", {128, 128, 128}},
        {"tab:blue", {31, 119, 180}},   {"tab:orange", {255, 127, 14}},
        {"tab:green", {44, 160, 44}},
    };
    auto it = colors.find(name);
    return it == colors.end() ? Rgb{} : it->second;
}

Polyline thin_polyline(std::span<const double> x, std::span<const double> y, Range x_range,
                       double columns) {
    Polyline out;
    const std::size_t n = std::min(x.size(), y.size());
    const double span = x_range.max - x_range.min;
    const bool dense = columns >= 1 && span > 0 && std::isfinite(span) &&
                       static_cast<double>(n) > THIN_POINTS_PER_COLUMN * columns;
    // The buckets below rely on ascending x. A sparse line, or one that runs back in x, is
    // returned unchanged.
    if (!dense || !std::is_sorted(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n))) {
        out.x.assign(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(n));
        out.y.assign(y.begin(), y.begin() + static_cast<std::ptrdiff_t>(n));
        return out;
    }
    // Buckets per unit of x: a range of 0 to 10 on 1000 columns gives 200, so x = 2.503 falls into
    // bucket 500.
    const double per_unit = columns * THIN_SUBCOLUMNS / span;
    auto bucket = [&](double v) { return std::floor((v - x_range.min) * per_unit); };
    auto keep = [&](std::size_t i) {
        out.x.push_back(x[i]);
        out.y.push_back(y[i]);
    };
    for (std::size_t first = 0; first < n;) {
        const double b = bucket(x[first]);
        std::size_t last = first, lo = first, hi = first;
        while (last + 1 < n && bucket(x[last + 1]) == b) {
            ++last;
            if (y[last] < y[lo]) lo = last;
            if (y[last] > y[hi]) hi = last;
        }
        // The indices are in ascending order, which preserves the course of the line and puts
        // duplicates side by side. First 10, lowest 14, highest 12 and last 14 become 10, 12, 14,
        // 14, and three points are kept. Keeping both extremes is what preserves narrow spikes.
        std::size_t picks[4] = {first, std::min(lo, hi), std::max(lo, hi), last};
        for (std::size_t k = 0; k < 4; ++k)
            if (k == 0 || picks[k] != picks[k - 1]) keep(picks[k]);
        first = last + 1;
    }
    return out;
}

double round_half_even(double value) {
    // Ties go to the even neighbour under the default rounding mode: 2.5 becomes 2 and 3.5 becomes
    // 4.
    return std::nearbyint(value);
}

void render_png(const Chart& chart, const std::filesystem::path& path) {
    if (path.empty()) throw std::runtime_error("chart path is empty");
    // The negated comparisons also reject NaN, which a plain <= 0 test would let through.
    if (!(chart.dpi > 0) || !(chart.width_in > 0) || !(chart.height_in > 0))
        throw std::runtime_error("chart size must be positive");
    const PixelSize px = pixel_size(chart);
    const auto tmp = part_file_for(path);
    {
        // Find out before drawing that the file can be written at all.
        FILE* probe = std::fopen(tmp.c_str(), "wb");
        if (!probe) throw std::runtime_error("cannot write chart file " + tmp.string());
        std::fclose(probe);
    }
    try {
        // Declared outside the locked block so that the recording survives the release of the
        // mutex and can be replayed without it.
        Surface recording;
        {
            std::lock_guard lock(plplot_mutex());
            prepare_charts();
            recording = record_locked(chart, px);
        }
        replay_to_png(recording.get(), px, tmp);
    } catch (...) {
        std::error_code ec;
        // The error_code overload does not throw, so the original exception is the one that
        // reaches the caller.
        std::filesystem::remove(tmp, ec);
        throw;
    }
    std::error_code ec;
    // The target name appears only with a complete file; an existing chart is replaced in one step
    // and stays untouched if drawing fails.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::filesystem::remove(tmp, ec);
        throw std::runtime_error("cannot write chart file " + path.string());
    }
}

}  // namespace kesta::analysis::plot
