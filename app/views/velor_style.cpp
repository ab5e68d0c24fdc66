/*
 * Turns the views' shared style names into concrete fonts and colours, and builds the dark
 * palette. A PaletteColour carries a role and two opacities; in() looks the role up in the palette
 * it is given and lets isDark() pick the opacity, so the same value suits both schemes.
 * darkPalette() fills a new palette on each call and leaves applying it to the caller.
 */
#include "app/views/velor_style.h"

#include "app/views/look.h"

namespace velor::app {

QColor PaletteColour::in(const QPalette& palette) const {
    return look::withAlpha(palette.color(role_), isDark(palette) ? dark_ : light_);
}

bool isDark(const QPalette& palette) {
    // Compares two roles of the palette itself, so no separate dark flag has to be kept in step.
    // For darkPalette() the lightness is 50 against 242, which is dark; equal values count as
    // light.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

// A static inside the function is built on the first call and not at program start, when no
// QApplication exists yet to serve fonts.
const QFont& VelorStyle::title() {
    static const QFont f = look::systemFont(21, QFont::DemiBold);
    return f;
}

const QFont& VelorStyle::body() {
    static const QFont f = look::systemFont(16);
    return f;
}

const QFont& VelorStyle::caption() {
    static const QFont f = look::systemFont(14);
    return f;
}

const PaletteColour& VelorStyle::muted() {
    static const PaletteColour c(QPalette::WindowText, 0.5, 0.55);
    return c;
}

const PaletteColour& VelorStyle::background() {
    static const PaletteColour c(QPalette::Window);
    return c;
}

const PaletteColour& VelorStyle::accent() {
    static const PaletteColour c(QPalette::Highlight);
    return c;
}

QPalette darkPalette() {
    const QColor window(0x32, 0x32, 0x32), text(0xf2, 0xf2, 0xf2), base(0x1e, 0x1e, 0x1e), button(0x46, 0x46, 0x46);
    const QColor accent(0x0a, 0x84, 0xff), dim(0x8a, 0x8a, 0x8a);
    QPalette p;
    // Active and Inactive get the same colours, so a page does not change its look when its window
    // loses activation.
    for (auto group : {QPalette::Active, QPalette::Inactive}) {
        p.setColor(group, QPalette::Window, window);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Base, base);
        p.setColor(group, QPalette::AlternateBase, window);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::PlaceholderText, dim);
        p.setColor(group, QPalette::Button, button);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::Highlight, accent);
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Link, accent);
        // The bevel shades derive from the button grey of 70: Light comes to about 91 and Mid to
        // about 54. styleField() draws its border in Mid.
        p.setColor(group, QPalette::Light, button.lighter(130));
        p.setColor(group, QPalette::Mid, button.darker(130));
        p.setColor(group, QPalette::Dark, base);
        p.setColor(group, QPalette::Shadow, Qt::black);
        p.setColor(group, QPalette::ToolTipBase, base);
        p.setColor(group, QPalette::ToolTipText, text);
    }
    p.setColor(QPalette::Disabled, QPalette::Window, window);
    p.setColor(QPalette::Disabled, QPalette::Base, base);
    p.setColor(QPalette::Disabled, QPalette::Button, button.darker(115));
    // One dim grey for each text role marks disabled text. styleField() reads the Disabled Text
    // colour from here for its disabled rule.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText, QPalette::PlaceholderText})
        p.setColor(QPalette::Disabled, role, dim);
    p.setColor(QPalette::Disabled, QPalette::Highlight, accent.darker(160));
    p.setColor(QPalette::Disabled, QPalette::HighlightedText, dim);
    return p;
}

}  // namespace velor::app
