#pragma once
// Step 4 of the setup wizard ("Let agents reach you"): a switch that has the inbound switch create and
// store the endpoint's API key (shown once, with the endpoint address, for copying) or delete it,
// then hands the switch and the key to the wizard. It never reads the stored setting or key.

#include <QWidget>

#include <functional>
#include <optional>

class InboundSwitch;
class QCheckBox;
class QLabel;
class QPushButton;

class InboundMCPStep : public QWidget
{
    Q_OBJECT
public:
    // The endpoint address shown with the key (the endpoint's default port, not its configured one).
    // The address the endpoint listens on: "localhost" may resolve to ::1 first, where a client
    // without a fallback to IPv4 finds nothing.
    static inline const QString endpointAddress = QStringLiteral("http://127.0.0.1:18790/mcp");

    InboundMCPStep(InboundSwitch &inboundSwitch,
                   std::function<void(bool, const std::optional<QString> &)> onContinue,
                   std::function<void()> onSkip, QWidget *parent = nullptr);

    bool isSwitchOn() const { return m_enabled; }
    std::optional<QString> generatedKey() const { return m_generatedKey; }
    std::optional<QString> errorMessage() const { return m_errorMessage; }
    // A new key is on its way to the keyring (the page waits for it, and says so).
    bool isSaving() const { return m_saving; }

    void setSwitchOn(bool enabled);
    void copyKey(const QString &key);
    void submit();
    void skip();

private:
    void refresh();

    InboundSwitch &m_inbound;
    std::function<void(bool, const std::optional<QString> &)> m_onContinue;
    std::function<void()> m_onSkip;
    bool m_enabled = false;
    std::optional<QString> m_generatedKey;
    bool m_copiedKey = false;
    std::optional<QString> m_errorMessage;
    bool m_saving = false;
    bool m_continueWhenSaved = false;

    QCheckBox *m_switch = nullptr;
    QWidget *m_keyCard = nullptr;
    QLabel *m_keyLabel = nullptr;
    QPushButton *m_copyButton = nullptr;
    QLabel *m_errorLabel = nullptr;
    QLabel *m_savingLabel = nullptr;
};
