#include "skin_widgets.h"

#include <QKeyEvent>
#include <QPainter>
#include <QStyleOption>

PictureButton::PictureButton(QWidget* parent) : QAbstractButton(parent) {
    setFocusPolicy(Qt::StrongFocus);
}

void PictureButton::setPicture(const QPixmap& picture) {
    picture_ = picture;
    update();
}

void PictureButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QPixmap face = picture_;
    if (!isEnabled()) {
        QStyleOption option;
        option.initFrom(this);
        face = style()->generatedIconPixmap(QIcon::Disabled, picture_, &option);
    }
    QPoint at((width() - face.width()) / 2, (height() - face.height()) / 2);
    if (isDown()) at += QPoint(1, 1);
    painter.drawPixmap(at, face);
    if (hasFocus()) {
        // A small face (Close) has no margin inside: the mark runs just
        // within its edge, so that the focus is always seen.
        const int inset = width() > 20 ? 3 : 1;
        QPen pen(Qt::white, 1, Qt::DotLine);
        painter.setPen(pen);
        painter.drawRect(rect().adjusted(inset, inset, -inset - 1, -inset - 1));
    }
}

void PictureButton::keyPressEvent(QKeyEvent* event) {
    // Enter presses the focused button, as Space does.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        event->modifiers() == Qt::NoModifier) {
        event->accept();
        if (!event->isAutoRepeat()) click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

SkinLabel::SkinLabel(Background background, QWidget* parent)
    : QLabel(parent), background_(background) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAutoFillBackground(false);
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
}

void SkinLabel::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setFont(font());
    painter.setPen(Qt::white);
    if (background_ == Background::Opaque) {
        painter.setBackgroundMode(Qt::OpaqueMode);
        painter.setBackground(Qt::black);
    }
    painter.drawText(rect(), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap, text());
}

ClassicProgressBar::ClassicProgressBar(QWidget* parent) : QProgressBar(parent) {
    setTextVisible(false);
    // QProgressBar skips a repaint it judges too small to see, judging by the
    // last value its own painting drew; this painting is not its own, so
    // every change of value repaints (range changes repaint by themselves).
    connect(this, &QProgressBar::valueChanged, this, qOverload<>(&QWidget::update));
}

void ClassicProgressBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    const QRect all = rect();
    painter.fillRect(all, QColor(212, 208, 200));
    painter.setPen(QColor(128, 128, 128));
    painter.drawLine(all.topLeft(), all.topRight());
    painter.drawLine(all.topLeft(), all.bottomLeft());
    painter.setPen(Qt::white);
    painter.drawLine(all.bottomLeft(), all.bottomRight());
    painter.drawLine(all.topRight(), all.bottomRight());

    const QRect inner = all.adjusted(1, 1, -1, -1);
    const qint64 span = qint64(maximum()) - minimum();
    if (span <= 0 || value() < minimum() || inner.isEmpty()) return;
    const qint64 done = qint64(value()) - minimum();
    const int filled = static_cast<int>(inner.width() * done / span);
    painter.fillRect(QRect(inner.left(), inner.top(), filled, inner.height()), QColor(0, 0, 128));
}
