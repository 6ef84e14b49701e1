#pragma once

#include <QWidget>

// Control 1010: the hidden web view that loads the game's start page once per
// start of the launcher. The widget itself is only a placeholder that keeps
// the control's place in the layout and is never shown.
class CExplorer1 : public QWidget {
    Q_OBJECT
public:
    explicit CExplorer1(QWidget* parent = nullptr);
    ~CExplorer1() override;

    // Starts loading `url` in the background. Called once per start; an empty
    // url loads nothing. Never fails visibly: without a web engine the launcher
    // works as before.
    void Navigate(const QString& url);
};
