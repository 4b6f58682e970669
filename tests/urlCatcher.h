// Takes the addresses the agent would open in the browser, for one scheme, while it lives.
#pragma once

#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <string>
#include <vector>

class UrlCatcher : public QObject {
    Q_OBJECT

  public:
    explicit UrlCatcher(const char* scheme = "https") : scheme_(scheme) {
        QDesktopServices::setUrlHandler(scheme_, this, "open");
    }
    ~UrlCatcher() override { QDesktopServices::unsetUrlHandler(scheme_); }
    std::vector<std::string> urls;

  public slots:
    void open(const QUrl& url) { urls.push_back(url.toString().toStdString()); }

  private:
    QString scheme_;
};
