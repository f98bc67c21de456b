#pragma once
// The run ids seen lately, the oldest forgotten first: enough to outlast any run still streaming
// after its request ended, without growing for the link's whole life.

#include <QList>
#include <QSet>
#include <QString>

class RecentRunIds
{
public:
    void insert(const QString &runId)
    {
        if (runId.isEmpty() || m_ids.contains(runId))
            return;
        m_ids.insert(runId);
        m_order.append(runId);
        while (m_order.size() > kRemembered)
            m_ids.remove(m_order.takeFirst());
    }
    bool contains(const QString &runId) const { return m_ids.contains(runId); }
    const QSet<QString> &ids() const { return m_ids; }

private:
    static constexpr qsizetype kRemembered = 256;
    QSet<QString> m_ids;
    QList<QString> m_order; // oldest first
};
