#include "web_view.h"

CExplorer1::CExplorer1(QWidget* parent) : QWidget(parent) { setObjectName("webView"); }

CExplorer1::~CExplorer1() = default;

void CExplorer1::Navigate(const QString& /*url*/) {}
