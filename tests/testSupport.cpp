#include "testSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <fstream>
#include <sstream>
#include <stdexcept>

TestDir::TestDir() {
    if (!dir_.isValid()) throw std::runtime_error("cannot create a temporary folder");
}

std::string TestDir::path() const { return dir_.path().toStdString(); }

std::string TestDir::operator/(const std::string& relative) const {
    return path() + "/" + relative;
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << content;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool fileExists(const std::string& path) { return QFileInfo::exists(QString::fromStdString(path)); }

void makeDirs(const std::string& path) { QDir().mkpath(QString::fromStdString(path)); }

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return pred();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}
