#pragma once

#include <QAbstractButton>
#include <QLabel>
#include <QPixmap>
#include <QProgressBar>

// The classic-looking controls of the skinned launcher window.

// A flat button that shows only its picture, centred on its face. Pressed, the
// picture shifts by a pixel; disabled, it is drawn greyed; focused, it has a
// dotted white ring. Space and Enter press it.
class PictureButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PictureButton(QWidget* parent = nullptr);
    void setPicture(const QPixmap& picture);
    const QPixmap& picture() const { return picture_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    QPixmap picture_;
};

// A left-aligned label drawn over the window's picture. Opaque: the text is
// drawn on its own background colour, the rest of the label lets the picture
// show. Transparent: the text alone, straight on the picture. The label never
// takes the mouse, so a press on it drags the window.
class SkinLabel : public QLabel {
    Q_OBJECT
public:
    enum class Background { Opaque, Transparent };
    SkinLabel(Background background, QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Background background_;
};

// A smooth progress bar in the classic look: sunken one-pixel edge, solid
// highlight fill, no text.
class ClassicProgressBar : public QProgressBar {
    Q_OBJECT
public:
    explicit ClassicProgressBar(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};
