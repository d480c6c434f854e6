#include "framework/Theme.h"

namespace visual
{
Theme::Theme()
{
    setColour(juce::Slider::textBoxTextColourId, text);
    setColour(juce::Slider::textBoxBackgroundColourId, juce::Colour(0xff182938));
    setColour(juce::Slider::textBoxOutlineColourId, juce::Colour(0xff304555));
    setColour(juce::Label::textColourId, text);
    setColour(juce::TextButton::buttonColourId, juce::Colour(0xff203849));
    setColour(juce::TextButton::textColourOffId, text);
}

Theme::~Theme() = default;

void Theme::drawRotarySlider(juce::Graphics& g, int x, int y, int width, int height, float sliderPos,
                             float rotaryStartAngle, float rotaryEndAngle, juce::Slider&)
{
    const float radius = (std::min((float)width, (float)height) - 10.0f) * 0.43f;
    const float cx = (float)(x + width / 2);
    const float cy = (float)(y + height / 2);
    const juce::PathStrokeType stroke(4.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded);

    juce::Path track;
    track.addCentredArc(cx, cy, radius, radius, 0.0f, rotaryStartAngle, rotaryEndAngle, true);
    g.setColour(juce::Colour(0xff324856));
    g.strokePath(track, stroke);

    const float angle = rotaryStartAngle + sliderPos * (rotaryEndAngle - rotaryStartAngle);
    juce::Path value;
    value.addCentredArc(cx, cy, radius, radius, 0.0f, rotaryStartAngle, angle, true);
    g.setColour(accent);
    g.strokePath(value, stroke);

    const auto body =
        juce::Rectangle<float>(cx - radius, cy - radius, 2.0f * radius, 2.0f * radius).reduced(7.0f);
    g.setGradientFill(juce::ColourGradient(juce::Colour(0xff344b5c), cx, cy - radius,
                                           juce::Colour(0xff192a39), cx, cy + radius, false));
    g.fillEllipse(body);
    g.setColour(juce::Colour(0xff466171));
    g.drawEllipse(body, 1.0f);

    const float sn = std::sin(angle), cs = std::cos(angle);
    g.setColour(juce::Colour(0xffd5fff7));
    g.drawLine(cx + 0.36f * radius * sn, cy - 0.36f * radius * cs, cx + 0.7f * radius * sn,
               cy - 0.7f * radius * cs, 2.3f);
}
#if JUCE_MAJOR_VERSION < 8
void Theme::drawButtonText(juce::Graphics& g, juce::TextButton& button, bool, bool)
{
    const juce::Font font(getTextButtonFont(button, button.getHeight()));
    g.setFont(font);
    g.setColour(button
                    .findColour(button.getToggleState() ? juce::TextButton::textColourOnId
                                                        : juce::TextButton::textColourOffId)
                    .withMultipliedAlpha(button.isEnabled() ? 1.0f : 0.5f));

    const int yIndent = std::min(4, button.proportionOfHeight(0.3f));
    const int cornerSize = std::min(button.getHeight(), button.getWidth()) / 2;
    const int fontHeight = juce::roundToInt(font.getHeight() * 0.6f);
    int leftIndent = std::min(fontHeight, 2 + cornerSize / (button.isConnectedOnLeft() ? 4 : 2));
    int rightIndent = std::min(fontHeight, 2 + cornerSize / (button.isConnectedOnRight() ? 4 : 2));

    const int captionWidth = font.getStringWidth(button.getButtonText());
    if (captionWidth > button.getWidth() - leftIndent - rightIndent)
        leftIndent = rightIndent =
            std::max(2, std::min({ leftIndent, rightIndent, (button.getWidth() - captionWidth) / 2 }));

    const int textWidth = button.getWidth() - leftIndent - rightIndent;
    if (textWidth > 0)
        g.drawFittedText(button.getButtonText(), leftIndent, yIndent, textWidth,
                         button.getHeight() - yIndent * 2, juce::Justification::centred, 2);
}
#endif
} // namespace visual
