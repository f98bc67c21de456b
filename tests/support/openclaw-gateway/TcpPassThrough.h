#pragma once

// A TCP pass-through on loopback to another port: each connection is carried byte for byte until
// either side closes it, or cut() closes them all (the client sees its link drop, the far side sees
// the client go).

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <utility>

class TcpPassThrough : public QObject
{
public:
    bool listen(quint16 targetPort)
    {
        m_target = targetPort;
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *near = m_server.nextPendingConnection())
                carry(near);
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    // Everything carried to the clients, in order.
    QByteArray toClients;

    void cut()
    {
        const auto pairs = std::exchange(m_pairs, {});
        for (const auto &[near, far] : pairs) {
            if (near)
                near->abort();
            if (far)
                far->abort();
        }
    }

private:
    void carry(QTcpSocket *near)
    {
        auto *far = new QTcpSocket(near);
        m_pairs.append(qMakePair(QPointer<QTcpSocket>(near), QPointer<QTcpSocket>(far)));
        QObject::connect(near, &QTcpSocket::readyRead, far, [near, far] {
            if (far->state() == QAbstractSocket::ConnectedState)
                far->write(near->readAll());
        });
        QObject::connect(far, &QTcpSocket::connected, near, [near, far] { far->write(near->readAll()); });
        QObject::connect(far, &QTcpSocket::readyRead, near, [this, near, far] {
            const QByteArray bytes = far->readAll();
            toClients += bytes;
            near->write(bytes);
        });
        QObject::connect(near, &QTcpSocket::disconnected, far, [far] { far->disconnectFromHost(); });
        QObject::connect(far, &QTcpSocket::disconnected, near, [near] { near->disconnectFromHost(); });
        QObject::connect(near, &QTcpSocket::disconnected, near, &QObject::deleteLater);
        far->connectToHost(QHostAddress::LocalHost, m_target);
    }

    QTcpServer m_server;
    quint16 m_target = 0;
    QList<QPair<QPointer<QTcpSocket>, QPointer<QTcpSocket>>> m_pairs;
};
