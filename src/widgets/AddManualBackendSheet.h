#pragma once

// The add-backend form: a small window-modal dialog in which the person enters an OpenAI-compatible
// server or a remote MCP server by hand. It checks the entries and hands one ManualBackendDraft to its
// presenter; it builds, registers and stores nothing itself. Only http and https URLs with a host are
// accepted.

#include "widgets/ManualBackendDraft.h"

#include <QDialog>

#include <functional>
#include <optional>

class QButtonGroup;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;

class AddManualBackendSheet : public QDialog
{
    Q_OBJECT
public:
    // The segments of the type picker, in this order.
    enum class BackendType { openAICompat, mcpHTTP };
    static QString rawValue(BackendType type); // "OpenAI-compatible", "Remote MCP"
    static std::optional<BackendType> backendTypeFromRawValue(const QString &text);
    static QList<BackendType> allBackendTypes();

    // `onAdd` runs at most once, with the finished draft, before the form closes itself; the
    // signal draftAdded() carries the same draft. Cancel closes without either.
    explicit AddManualBackendSheet(std::function<void(const ManualBackendDraft &)> onAdd = {},
                                   QWidget *parent = nullptr);

    BackendType type() const { return m_type; }
    void setType(BackendType type);

    // Whether "Add" may be pressed now.
    bool canAdd() const;
    // The action of "Add" (and of Return): stops silently when the entries cannot be used.
    void submit();

    // http or https with a host: the only URLs the form turns into a draft.
    static std::optional<QUrl> acceptedURL(const QString &text);

    // The placeholder of the URL field for a type.
    static QString urlPlaceholder(BackendType type);
    // One line about a hand-entered backend: "OpenAI-compat · <base URL> · <model>" or
    // "Remote MCP · <endpoint>".
    static QString detailText(const BackendConfig &config);

Q_SIGNALS:
    void draftAdded(const ManualBackendDraft &draft);

private:
    void updateState();

    std::function<void(const ManualBackendDraft &)> m_onAdd;
    BackendType m_type = BackendType::openAICompat;
    bool m_added = false;

    QButtonGroup *m_typeGroup = nullptr;
    QLineEdit *m_displayName = nullptr;
    QLineEdit *m_baseURL = nullptr;
    QLineEdit *m_apiKey = nullptr;
    QLineEdit *m_model = nullptr;
    QPushButton *m_cancelButton = nullptr;
    QPushButton *m_addButton = nullptr;
};
