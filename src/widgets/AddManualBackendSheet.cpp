/*
 * Builds a dialog that describes a backend to add: a type picked with exclusive segment buttons, a
 * display name, a URL, an optional key, and a model field that is shown only for the type that
 * takes a model. Every field edit and every type change runs updateState, which sets the URL
 * placeholder, shows or hides the model field, and enables Add through canAdd. submit turns the
 * fields into a BackendConfig wrapped in a ManualBackendDraft and hands it to the callback and to
 * draftAdded once before closing. Static helpers map types to their labels and back, and format a
 * config as a one-line detail.
 */
#include "widgets/AddManualBackendSheet.h"

#include "widgets/FirstFocus.h"
#include "widgets/ViewStyle.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

QString AddManualBackendSheet::rawValue(BackendType type)
{
    switch (type) {
    case BackendType::openAICompat:
        return QStringLiteral("OpenAI-compatible");
    case BackendType::mcpHTTP:
        return QStringLiteral("Remote MCP");
    }
    // Reached only for a value outside both enumerators, which gives an empty label.
    return {};
}

// The inverse of rawValue, by exact and case-sensitive comparison of labels. Text that matches no
// label gives nullopt.
std::optional<AddManualBackendSheet::BackendType>
AddManualBackendSheet::backendTypeFromRawValue(const QString &text)
{
    for (BackendType type : allBackendTypes()) {
        if (rawValue(type) == text)
            return type;
    }
    return std::nullopt;
}

// Also sets the order of the type segments in the dialog.
QList<AddManualBackendSheet::BackendType> AddManualBackendSheet::allBackendTypes()
{
    return {BackendType::openAICompat, BackendType::mcpHTTP};
}

QString AddManualBackendSheet::urlPlaceholder(BackendType type)
{
    return type == BackendType::mcpHTTP ? QStringLiteral("Endpoint URL (e.g. https://mcp.example.com/mcp)")
                                        : QStringLiteral("Base URL (e.g. https://api.venice.ai/v1)");
}

// QUrl's strict mode rejects text that tolerant parsing would repair.
std::optional<QUrl> AddManualBackendSheet::acceptedURL(const QString &text)
{
    // Only web URLs with a host: other schemes would hand a backend a local file or a command.
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        return std::nullopt;
    return url;
}

AddManualBackendSheet::AddManualBackendSheet(std::function<void(const ManualBackendDraft &)> onAdd,
                                             QWidget *parent)
    : QDialog(parent), m_onAdd(std::move(onAdd))
{
    setObjectName(QStringLiteral("addManualBackendSheet"));
    ViewStyle::showFocus(this);
    setWindowTitle(QStringLiteral("Add agent backend"));
    // Blocks only its parent's window while open.
    setWindowModality(Qt::WindowModal);
    setFixedWidth(480);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(16);

    layout->addWidget(ViewStyle::label(QStringLiteral("Add agent backend"), ViewStyle::TextStyle::Headline));

    auto *typeRow = new QHBoxLayout;
    typeRow->setSpacing(0);
    typeRow->addWidget(new QLabel(QStringLiteral("Type"), this));
    typeRow->addSpacing(12);
    m_typeGroup = new QButtonGroup(this);
    m_typeGroup->setExclusive(true);
    for (BackendType type : allBackendTypes()) {
        auto *segment = new QPushButton(rawValue(type), this);
        segment->setObjectName(type == BackendType::mcpHTTP ? QStringLiteral("typeRemoteMCP")
                                                            : QStringLiteral("typeOpenAICompatible"));
        segment->setCheckable(true);
        segment->setAutoDefault(false);
        // The group is exclusive, so only the current type's segment starts out checked.
        segment->setChecked(type == m_type);
        // The button id is int(type), which the idClicked handler below turns back into a
        // BackendType.
        m_typeGroup->addButton(segment, int(type));
        typeRow->addWidget(segment, 1);
    }
    layout->addLayout(typeRow);
    connect(m_typeGroup, &QButtonGroup::idClicked, this, [this](int id) { setType(BackendType(id)); });

    m_displayName = new QLineEdit(this);
    m_displayName->setObjectName(QStringLiteral("displayNameField"));
    m_displayName->setPlaceholderText(QStringLiteral("Display name"));
    layout->addWidget(m_displayName);

    m_baseURL = new QLineEdit(this);
    m_baseURL->setObjectName(QStringLiteral("urlField"));
    layout->addWidget(m_baseURL);

    m_apiKey = new QLineEdit(this);
    m_apiKey->setObjectName(QStringLiteral("apiKeyField"));
    m_apiKey->setEchoMode(QLineEdit::Password);
    m_apiKey->setPlaceholderText(QStringLiteral("API key (optional)"));
    layout->addWidget(m_apiKey);

    m_model = new QLineEdit(this);
    m_model->setObjectName(QStringLiteral("modelField"));
    m_model->setPlaceholderText(QStringLiteral("Model name (e.g. venice-llama-3.1-70b)"));
    layout->addWidget(m_model);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_cancelButton = new QPushButton(QStringLiteral("Cancel"), this);
    m_cancelButton->setObjectName(QStringLiteral("cancelButton"));
    m_cancelButton->setAutoDefault(false);
    m_addButton = new QPushButton(QStringLiteral("Add"), this);
    m_addButton->setObjectName(QStringLiteral("addButton"));
    m_addButton->setDefault(true);
    // Blue, as the default button is, so that the focus ring around it can be seen.
    m_addButton->setStyleSheet(ViewStyle::prominentButtonStyle());
    buttons->addWidget(m_cancelButton);
    buttons->addWidget(m_addButton);
    layout->addLayout(buttons);

    connect(m_cancelButton, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_addButton, &QPushButton::clicked, this, &AddManualBackendSheet::submit);
    // Every field re-runs updateState, since canAdd reads all of them but the key.
    for (QLineEdit *field : {m_displayName, m_baseURL, m_apiKey, m_model})
        connect(field, &QLineEdit::textChanged, this, &AddManualBackendSheet::updateState);

    // Runs once before the dialog shows, so the placeholder, the model field's visibility and the
    // Add button's state start out matching m_type.
    updateState();
    FirstFocus::apply(this);
}

void AddManualBackendSheet::setType(BackendType type)
{
    m_type = type;
    // Keeps the segments in step when setType is called other than through a click.
    if (QAbstractButton *segment = m_typeGroup->button(int(type)))
        segment->setChecked(true);
    updateState();
}

bool AddManualBackendSheet::canAdd() const
{
    // The name is only checked for emptiness, so a name of spaces passes.
    if (m_displayName->text().isEmpty() || !acceptedURL(m_baseURL->text()))
        return false;
    // The model is required only for the type that shows the model field. For the other type, text
    // left in the hidden field neither blocks Add nor reaches the draft.
    return !(m_type == BackendType::openAICompat && m_model->text().isEmpty());
}

void AddManualBackendSheet::updateState()
{
    m_baseURL->setPlaceholderText(urlPlaceholder(m_type));
    // Hiding changes the dialog's height, which adjustSize below takes up.
    m_model->setVisible(m_type == BackendType::openAICompat);
    m_addButton->setEnabled(canAdd());
    // The width is fixed, so only the height follows the model row appearing or going.
    adjustSize();
}

void AddManualBackendSheet::submit()
{
    // After the first add, a second click or Enter does nothing, so the callback and draftAdded
    // run once.
    if (m_added || !canAdd())
        return;
    // canAdd has just accepted this text, so the optional is filled.
    const QUrl url = *acceptedURL(m_baseURL->text());
    const QString key = m_apiKey->text();
    // An empty key becomes "no key" rather than an empty string. Any other text, spaces included,
    // is kept as typed.
    const std::optional<QString> apiKey = key.isEmpty() ? std::nullopt : std::optional<QString>(key);
    const QString name = m_displayName->text();
    const ManualBackendDraft draft =
        ManualBackendDraft::make(m_type == BackendType::openAICompat
                                     ? BackendConfig::openAICompatible(url, apiKey, m_model->text(), name)
                                     : BackendConfig::mcpHTTP(url, apiKey, name));
    // Set before the callback runs, so a re-entrant submit from it returns early.
    m_added = true;
    // The callback runs first, then the signal, and then accept() closes the dialog.
    if (m_onAdd)
        m_onAdd(draft);
    Q_EMIT draftAdded(draft);
    accept();
}

QString AddManualBackendSheet::detailText(const BackendConfig &config)
{
    // Label, URL and model are separated by a middle dot with a space on each side.
    const QString middleDot = QStringLiteral(" \u00b7 ");
    const QString url = config.url().toString(QUrl::FullyEncoded);
    // as<>() gives a non-null pointer only for a config of that backend. Every other config is
    // labelled as Remote MCP.
    if (const auto *openAI = config.as<OpenAICompatibleBackend::Config>())
        return QStringLiteral("OpenAI-compat") + middleDot + url + middleDot + openAI->model;
    return QStringLiteral("Remote MCP") + middleDot + url;
}
