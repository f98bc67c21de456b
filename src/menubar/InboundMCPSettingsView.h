#pragma once

// The "Inbound MCP" window's content: switches the loopback MCP endpoint on and off, shows its address
// and a shortened view of the API key, rotates the key, and holds the silence and personality-hint
// switches. The whole key is never kept here, only its preview.

#include <QWidget>

#include <optional>

class InboundSwitch;
class QCheckBox;
class QLabel;

class InboundMCPSettingsView : public QWidget
{
    Q_OBJECT
public:
    explicit InboundMCPSettingsView(InboundSwitch &inboundSwitch, QWidget *parent = nullptr);

    // The address the endpoint listens on: "localhost" may resolve to ::1 first, where a client
    // without a fallback to IPv4 finds nothing.
    static inline const QString endpointAddress = QStringLiteral("http://127.0.0.1:18790/mcp");

    // Runs when the "Accept connections from external agents" switch changes.
    void enabledChanged(bool enabled);
    void rotateKey();
    void refreshKeyPreview();

    std::optional<QString> keyPreview() const { return m_keyPreview; }
    // First 10 characters, "...", last 4.
    static QString preview(const QString &key);

protected:
    void showEvent(QShowEvent *event) override;

private:
    void updateVisibility();

    InboundSwitch &m_switch;
    std::optional<QString> m_keyPreview;

    QCheckBox *m_enabled = nullptr;
    QWidget *m_details = nullptr;
    QLabel *m_keyLabel = nullptr;
    QCheckBox *m_silenceAll = nullptr;
    QCheckBox *m_allowHints = nullptr;
};
