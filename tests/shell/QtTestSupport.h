// Shared pieces of the window and browser tests: a private user environment per test,
// one QApplication per process and a tiny HTTP server on 127.0.0.1.
#pragma once

#include "tests/support/QtTestApp.h"

#include <QApplication>
#include <QTcpServer>
#include <QTcpSocket>

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>
#include <unistd.h>

namespace orvel::test {

// Serves fixed pages (HTTP/1.0, one request per connection) on 127.0.0.1 and a
// port that the system picks.
class TTestHttpServer {
public:
    TTestHttpServer()
    {
        QObject::connect(&FServer, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = FServer.nextPendingConnection()) {
                s->setParent(&FServer);
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { Serve(s); });
                QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
            }
        });
        FServer.listen(QHostAddress::LocalHost, 0);
    }
    // `headers`: extra "Name: value\r\n" lines of the reply.
    void SetPage(const std::string& path, const std::string& html, const std::string& headers = "")
    {
        FPages[path] = html;
        FHeaders[path] = headers;
    }
    std::string Url(const std::string& path) const
    {
        return "http://127.0.0.1:" + std::to_string(FServer.serverPort()) + path;
    }
    std::string Origin() const { return "http://127.0.0.1:" + std::to_string(FServer.serverPort()); }

    // Every request received so far: request line, headers and body as sent.
    std::vector<std::string> Requests;

private:
    void Serve(QTcpSocket* s)
    {
        QByteArray& buf = FBuffers[s];
        buf += s->readAll();
        const qsizetype end = buf.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        qsizetype length = 0;
        for (const QByteArray& line : buf.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:"))
                length = line.mid(15).trimmed().toLongLong();
        if (buf.size() < end + 4 + length)
            return; // the body is still coming
        const QList<QByteArray> first = buf.left(buf.indexOf("\r\n")).split(' ');
        Requests.push_back(buf.left(end + 4 + length).toStdString());
        FBuffers.erase(s);
        std::string path = first.size() > 1 ? first[1].toStdString() : "/";
        if (auto q = path.find('?'); q != std::string::npos)
            path.erase(q);
        auto it = FPages.find(path);
        QByteArray body = it == FPages.end() ? QByteArray("not found") : QByteArray::fromStdString(it->second);
        QByteArray head = it == FPages.end() ? "HTTP/1.0 404 Not Found\r\n" : "HTTP/1.0 200 OK\r\n";
        if (it != FPages.end())
            head += QByteArray::fromStdString(FHeaders[path]);
        head += "Content-Type: text/html; charset=utf-8\r\nCache-Control: no-store\r\nContent-Length: " +
                QByteArray::number(body.size()) + "\r\nConnection: close\r\n\r\n";
        s->write(head + body);
        s->disconnectFromHost();
    }

    QTcpServer FServer;
    std::map<std::string, std::string> FPages;
    std::map<std::string, std::string> FHeaders;
    std::map<QTcpSocket*, QByteArray> FBuffers;
};

// Each test gets its own user folders (the browser profile and
// Win.ini live there); the process gets one QApplication.
class TQtFixture : public ::testing::Test {
protected:
    // Fake camera and microphone, so permission requests can be granted for real.
    static QApplication& App() { return TestApp("shell_tests", "--use-fake-device-for-media-stream"); }

    void SetUp() override
    {
        FUser = &NewTestUser("orvel-shellui");
        FRoot = FUser->Root();
        App();
    }
    std::string UserData() const { return FUser->UserData(); }

    const TUserEnvironment* FUser = nullptr; // kept until the application has gone
    std::filesystem::path FRoot;
};

} // namespace orvel::test
