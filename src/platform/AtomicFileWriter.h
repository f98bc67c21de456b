#pragma once

// Replaces a file's whole content in one step: the new text goes into a file of its own beside the
// old one, synced, renamed over it, and the rename synced with its folder. A crash or a power cut
// leaves the old file or the new one, never a part, and at most a file of our own name beside it.
// A symbolic link (or a chain of them) stays: the file at its end is replaced, also when it is not
// there yet.

#include <QString>
#include <QStringList>

#include <chrono>
#include <optional>

class AtomicFileWriter
{
public:
    explicit AtomicFileWriter(const QString &path) : m_path(path) {}

    // Writes `data` as the file's whole content (mode 0600); nothing on success, else why not.
    std::optional<QString> write(const QByteArray &data) const;

    // The file a write replaces: the end of the chain of links from the path, or why there is none
    // (a loop, a chain too long, a folder that cannot be read).
    std::optional<QString> target(QString *failure = nullptr) const;

    // Removes what writes of ours cut short left beside the file, once untouched for `minAge` (a
    // fresh one may be the write in progress of another process sharing the folder); gives the
    // names removed. Files of other names, a person's copies among them, are never touched.
    QStringList removeUnfinished(std::chrono::seconds minAge = std::chrono::seconds(60)) const;

private:
    QString m_path;
};
