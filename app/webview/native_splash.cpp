/*
 * Shows a GTK window painted with cairo and pango to look like the pages' splash. GtkNativeSplash
 * builds the window with an overlay that holds a drawing area. Each draw paints the background,
 * mark, name and badge; the first draw also records its time in the shared Drawing and calls
 * on_shown once. show_native_splash starts GTK, builds the splash, and runs the main loop until
 * that first draw or a time limit. take_over hands the widgets on, after which the destructor
 * leaves the window alone.
 */
#include "app/webview/native_splash.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace brisklore {

namespace {

// The splash page's colours (templates/partials/styles.mustache), light and dark.
struct Palette {
    // Each colour is red, green and blue from 0 to 1, as cairo takes them; the byte values are
    // divided by 255.
    double background[3];
    double text[3];
    double muted[3];
    double accent[3];
    double accent_text[3];
};

constexpr Palette light{{0xf6 / 255.0, 0xf7 / 255.0, 0xf9 / 255.0},
                        {0x1b / 255.0, 0x1f / 255.0, 0x27 / 255.0},
                        {0x5d / 255.0, 0x66 / 255.0, 0x75 / 255.0},
                        {0x2f / 255.0, 0x6f / 255.0, 0xed / 255.0},
                        {1.0, 1.0, 1.0}};
constexpr Palette dark{{0x11 / 255.0, 0x13 / 255.0, 0x18 / 255.0},
                       {0xe7 / 255.0, 0xe9 / 255.0, 0xee / 255.0},
                       {0x9a / 255.0, 0xa3 / 255.0, 0xb2 / 255.0},
                       {0x5b / 255.0, 0x8d / 255.0, 0xff / 255.0},
                       {0x0b / 255.0, 0x10 / 255.0, 0x20 / 255.0}};

// As the web view decides prefers-color-scheme: the GTK setting that asks for a dark theme, or a
// dark variant of the theme (GTK_THEME=Name:dark, or a theme named Name-dark).
bool prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    gboolean dark_wanted = FALSE;
    gchar* theme = nullptr;
    // g_object_get hands back its own copy of the theme name, which g_free releases; a null name
    // becomes empty.
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark_wanted, "gtk-theme-name", &theme, nullptr);
    std::string name = theme != nullptr ? theme : "";
    g_free(theme);
    // A non-empty GTK_THEME replaces the setting's theme name, so "Adwaita:dark" gives dark even
    // when the setting names a light theme.
    if (const char* forced = g_getenv("GTK_THEME"); forced != nullptr && *forced != '\0') name = forced;
    const std::string_view view = name;
    return dark_wanted || view.ends_with(":dark") || view.ends_with("-dark");
}

void set_colour(cairo_t* cairo, const double (&rgb)[3], double alpha = 1.0) {
    cairo_set_source_rgba(cairo, rgb[0], rgb[1], rgb[2], alpha);
}

// The mark (templates/partials/mark.mustache), drawn in its own 32-unit box.
void draw_mark(cairo_t* cairo, const Palette& palette) {
    cairo_set_line_join(cairo, CAIRO_LINE_JOIN_ROUND);
    cairo_move_to(cairo, 16, 2.5);
    cairo_line_to(cairo, 27.7, 9.25);
    cairo_line_to(cairo, 27.7, 22.75);
    cairo_line_to(cairo, 16, 29.5);
    cairo_line_to(cairo, 4.3, 22.75);
    cairo_line_to(cairo, 4.3, 9.25);
    cairo_close_path(cairo);
    // The hexagon is filled, then stroked in the same colour at width 2.5, which widens it by 1.25
    // units on every side. fill_preserve keeps the path for the stroke.
    set_colour(cairo, palette.accent);
    cairo_fill_preserve(cairo);
    cairo_set_line_width(cairo, 2.5);
    cairo_stroke(cairo);

    cairo_move_to(cairo, 16, 10.5);
    cairo_line_to(cairo, 10.8, 19.5);
    cairo_line_to(cairo, 21.2, 19.5);
    cairo_close_path(cairo);
    set_colour(cairo, palette.accent_text, 0.75);
    cairo_set_line_width(cairo, 1.6);
    cairo_stroke(cairo);

    set_colour(cairo, palette.accent_text);
    // new_sub_path before each arc stops a line joining each circle to the previous point. One
    // fill then paints all three discs at the triangle's corners.
    for (const auto& [x, y] : {std::pair{16.0, 10.5}, std::pair{10.8, 19.5}, std::pair{21.2, 19.5}}) {
        cairo_new_sub_path(cairo);
        cairo_arc(cairo, x, y, 2.6, 0, 2 * G_PI);
    }
    cairo_fill(cairo);
}

bool font_installed(const std::string& family) {
    // Lists fonts whose family is exactly this name, with no substitution, so an alias does not
    // count as installed.
    FcPattern* pattern = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family.c_str(), nullptr);
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
    FcFontSet* fonts = FcFontList(nullptr, pattern, objects);
    // Both a null list and an empty one count as not installed.
    const bool installed = fonts != nullptr && fonts->nfont > 0;
    if (fonts != nullptr) FcFontSetDestroy(fonts);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(pattern);
    return installed;
}

// The face fontconfig gives for a family name, metric-compatible aliases included.
std::string font_in_place_of(const char* family) {
    FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>(family));
    // Substitution runs before matching, so aliases such as a replacement for Arial are applied.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(nullptr, pattern, &result);
    std::string found;
    FcChar8* name = nullptr;
    // With no match, or a match without a family, the result stays empty.
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch) {
        found = reinterpret_cast<const char*>(name);
    }
    if (match != nullptr) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
    return found;
}

// The family the pages' text is drawn in, chosen as the web view chooses from the styles' font
// list (system-ui, "Segoe UI", Cantarell, "Noto Sans", Ubuntu, "Helvetica Neue", Arial,
// sans-serif): the first that is installed under its own name, system-ui being the desktop's
// font; then the face put in Arial's place; then sans-serif.
const std::string& page_font_family() {
    // Computed once, on the first call. Later changes to the desktop font or the installed fonts
    // are not seen.
    static const std::string family = [] {
        std::vector<std::string> wanted;
        gchar* desktop_font = nullptr;
        g_object_get(gtk_settings_get_default(), "gtk-font-name", &desktop_font, nullptr);
        if (desktop_font != nullptr) {
            // The setting is a pango description such as "Cantarell 11"; only its family is kept.
            PangoFontDescription* font = pango_font_description_from_string(desktop_font);
            if (const char* name = pango_font_description_get_family(font)) wanted.emplace_back(name);
            pango_font_description_free(font);
            g_free(desktop_font);
        }
        for (const char* name : {"Segoe UI", "Cantarell", "Noto Sans", "Ubuntu", "Helvetica Neue", "Arial"}) {
            wanted.emplace_back(name);
        }
        for (const auto& name : wanted) {
            if (font_installed(name)) return name;
        }
        // Reached only when no wanted family is installed under its own name.
        const std::string arial = font_in_place_of("Arial");
        return arial.empty() ? std::string("sans-serif") : arial;
    }();
    return family;
}

// One run of text in the pages' font at a pixel size and weight.
PangoLayout* text_layout(cairo_t* cairo, const std::string& text, int pixels, int weight, double letter_spacing) {
    PangoLayout* layout = pango_cairo_create_layout(cairo);
    PangoFontDescription* font = pango_font_description_new();
    pango_font_description_set_family(font, page_font_family().c_str());
    // An absolute size in pango units, so 20 gives text 20 device pixels high whatever the
    // screen's resolution setting.
    pango_font_description_set_absolute_size(font, pixels * PANGO_SCALE);
    pango_font_description_set_weight(font, static_cast<PangoWeight>(weight));
    pango_layout_set_font_description(layout, font);
    pango_font_description_free(font);
    if (letter_spacing != 0) {
        PangoAttrList* attributes = pango_attr_list_new();
        // Spacing is in pango units, truncated to an int: -0.2 px becomes -204 with PANGO_SCALE at
        // 1024.
        pango_attr_list_insert(attributes, pango_attr_letter_spacing_new(static_cast<int>(letter_spacing * PANGO_SCALE)));
        pango_layout_set_attributes(layout, attributes);
        // The layout keeps its own reference to the list, so this one is dropped.
        pango_attr_list_unref(attributes);
    }
    pango_layout_set_text(layout, text.c_str(), -1);
    return layout;
}

// The splash page's layout: the 64 px mark, 12 px below it the name (20 px, weight 650) with
// the badge after it (13 px, weight 500, muted, 4 px apart, on the same baseline), the whole
// centred.
void draw_splash(cairo_t* cairo, int width, int height, const NativeSplashLook& look) {
    // The theme is read on every draw, so a switch between light and dark shows at the next
    // redraw.
    const Palette& palette = prefers_dark() ? dark : light;
    set_colour(cairo, palette.background);
    cairo_paint(cairo);

    // The name's line is 20 × 1.45 = 29 px tall. Mark, gap and line make a block of 64 + 12 + 29 =
    // 105 px, which is centred vertically.
    constexpr double mark_size = 64, gap = 12, line_height = 20 * 1.45, badge_margin = 4;
    PangoLayout* name = text_layout(cairo, look.name, 20, 650, -0.2);
    PangoLayout* badge = text_layout(cairo, look.badge, 13, 500, 0);
    PangoRectangle name_size{}, badge_size{};
    pango_layout_get_pixel_extents(name, nullptr, &name_size);
    pango_layout_get_pixel_extents(badge, nullptr, &badge_size);
    const double name_baseline = pango_layout_get_baseline(name) / double(PANGO_SCALE);
    const double badge_baseline = pango_layout_get_baseline(badge) / double(PANGO_SCALE);

    // For example, a height of 400 gives a top of (400 − 105) / 2 = 147.5.
    const double top = (height - (mark_size + gap + line_height)) / 2;
    cairo_save(cairo);
    cairo_translate(cairo, (width - mark_size) / 2, top);
    // Scales the mark's 32-unit box by 2 to fill 64 px. save and restore keep the translation and
    // scale away from the text.
    cairo_scale(cairo, mark_size / 32, mark_size / 32);
    draw_mark(cairo, palette);
    cairo_restore(cairo);

    // The badge and its 4 px margin count only when there is a badge, so a name alone is centred
    // by its own width.
    const double line_width = name_size.width + (look.badge.empty() ? 0 : badge_margin + badge_size.width);
    const double left = (width - line_width) / 2;
    // The name's logical box is centred in the 29 px line, and its baseline becomes the shared
    // one. Each layout is moved up by its own baseline, so the smaller badge sits on the name's
    // baseline.
    const double baseline = top + mark_size + gap + (line_height - name_size.height) / 2 + name_baseline;
    set_colour(cairo, palette.text);
    cairo_move_to(cairo, left, baseline - name_baseline);
    pango_cairo_show_layout(cairo, name);
    if (!look.badge.empty()) {
        set_colour(cairo, palette.muted);
        cairo_move_to(cairo, left + name_size.width + badge_margin, baseline - badge_baseline);
        pango_cairo_show_layout(cairo, badge);
    }
    g_object_unref(name);
    g_object_unref(badge);
}

// An integer for the atomic shown_at, in which 0 stands for not drawn yet.
std::int64_t steady_nanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

GtkNativeSplash::GtkNativeSplash(const NativeSplashLook& look) : _drawing(std::make_shared<Drawing>(look)) {
    _window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(_window), look.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(_window), look.width, look.height);
    gtk_window_set_decorated(GTK_WINDOW(_window), !look.frameless);
    _overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(_window), _overlay);
    _cover = gtk_drawing_area_new();
    // Filling both ways makes the overlay stretch the drawing area over the whole window.
    gtk_widget_set_halign(_cover, GTK_ALIGN_FILL);
    gtk_widget_set_valign(_cover, GTK_ALIGN_FILL);
    gtk_overlay_add_overlay(GTK_OVERLAY(_overlay), _cover);
    // The drawing area outlives this object once the window has taken it over: the signal holds
    // what it draws.
    g_signal_connect_data(_cover, "draw", G_CALLBACK(&GtkNativeSplash::_on_draw), new std::shared_ptr<Drawing>(_drawing),
                          [](gpointer drawing, GClosure*) { delete static_cast<std::shared_ptr<Drawing>*>(drawing); },
                          GConnectFlags(0));
    gtk_widget_show_all(_window);
}

GtkNativeSplash::~GtkNativeSplash() {
    // After take_over, _window is null and the widgets are left to whoever took them.
    if (_window != nullptr) gtk_widget_destroy(_window);
}

gboolean GtkNativeSplash::_on_draw(GtkWidget* widget, cairo_t* cairo, gpointer data) {
    // data is the heap shared_ptr made in the constructor; it lives until the closure's destroy
    // notify deletes it.
    Drawing& drawing = **static_cast<std::shared_ptr<Drawing>*>(data);
    draw_splash(cairo, gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget), drawing.look);
    std::int64_t never = 0;
    // The exchange from 0 succeeds only on the first draw, so shown_at keeps the first time and
    // on_shown runs at most once, however often the area redraws.
    if (drawing.shown_at.compare_exchange_strong(never, steady_nanoseconds()) && drawing.look.on_shown) {
        drawing.look.on_shown();
    }
    // FALSE lets any other draw handlers run as well.
    return FALSE;
}

std::optional<std::chrono::steady_clock::time_point> GtkNativeSplash::shown_at() const {
    const std::int64_t at = _drawing->shown_at.load();
    if (at == 0) return std::nullopt;
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at));
}

void GtkNativeSplash::wait_until_shown(std::chrono::milliseconds limit) {
    bool late = false;
    // The flag lives on this stack frame. The timer removes itself when it fires, or is removed
    // below, so it never outlives the flag.
    const guint timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
        [](gpointer late) {
            *static_cast<bool*>(late) = true;
            return G_SOURCE_REMOVE;
        },
        &late, nullptr);
    while (_drawing->shown_at.load() == 0 && !late) g_main_context_iteration(nullptr, TRUE);
    // Only a timer still pending is removed; one that fired has already removed itself.
    if (!late) g_source_remove(timer);
    // What was drawn reaches the X server now rather than with the next request.
    gdk_display_flush(gdk_display_get_default());
}

GtkNativeSplash::Widgets GtkNativeSplash::take_over() {
    if (_window == nullptr) throw std::logic_error("the native splash has been taken over already");
    // Only the window pointer is cleared, since the destructor looks only at the window.
    return {std::exchange(_window, nullptr), _overlay, _cover};
}

std::shared_ptr<NativeSplash> show_native_splash(const NativeSplashLook& look) {
    // When GTK cannot start, for example with no display, nullptr tells the caller there is no
    // native splash.
    if (!gtk_init_check(nullptr, nullptr)) return nullptr;
    auto splash = std::make_shared<GtkNativeSplash>(look);
    // Blocks this thread, running the main loop, until the first draw or until wait_for_screen
    // passes.
    splash->wait_until_shown(look.wait_for_screen);
    return splash;
}

}  // namespace brisklore
