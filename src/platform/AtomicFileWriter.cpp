#include "platform/AtomicFileWriter.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <unistd.h>

namespace {

// The bridge's own name for a write in progress beside the settings file: hidden, and marked so
// that no copy a person keeps there ("settings.json.backup", ".old123") is ever taken for one.
const QString unfinishedMark = QStringLiteral(".olvara-unfinished-");
constexpr qsizetype unfinishedSuffixLength = 12;

QString unfinishedPrefix(const QString &fileName)
{
    return QLatin1Char('.') + fileName + unfinishedMark;
}

QString unfinishedName(const QString &fileName)
{
    static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    QString name = unfinishedPrefix(fileName);
    for (qsizetype i = 0; i < unfinishedSuffixLength; ++i)
        name += QLatin1Char(alphabet[QRandomGenerator::global()->bounded(int(sizeof alphabet - 1))]);
    return name;
}

bool isUnfinishedName(const QString &name, const QString &fileName)
{
    const QString prefix = unfinishedPrefix(fileName);
    if (!name.startsWith(prefix) || name.size() != prefix.size() + unfinishedSuffixLength)
        return false;
    return std::all_of(name.cbegin() + prefix.size(), name.cend(), [](QChar c) {
        return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) ||
               (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
    });
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t written = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return false;
        done += written;
    }
    return true;
}

// Replaces `target` with `data` in one step: the text goes into a file without a name (O_TMPFILE),
// synced, which gets our own name beside the target only for the rename over it. Where the file
// system has no unnamed files (or /proc is missing), the file has that name from the start. A crash
// leaves the old file or the new one, never a part, and at most a file of our own name beside it.
std::optional<QString> replaceFile(const QString &target, const QByteArray &data)
{
    const QFileInfo info(target);
    const QString folder = info.absolutePath();
    const auto temporaryPath = [&] {
        return QFile::encodeName(folder + QLatin1Char('/') + unfinishedName(info.fileName()));
    };
    // A name already there (only by chance: the names are random) is passed over for another.
    const auto withFreshName = [&](QByteArray &temporary,
                                   const std::function<bool(const QByteArray &)> &make) {
        for (int attempt = 0; attempt < 8; ++attempt) {
            temporary = temporaryPath();
            if (make(temporary))
                return true;
            if (errno != EEXIST)
                break;
        }
        temporary.clear();
        return false;
    };

    for (const bool unnamed : {true, false}) {
        QByteArray temporary;
        int fd = -1;
        if (unnamed) {
            fd = ::open(QFile::encodeName(folder).constData(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
            if (fd < 0)
                continue;
        } else if (!withFreshName(temporary, [&fd](const QByteArray &path) {
                       fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                                   0600);
                       return fd >= 0;
                   })) {
            return systemError(errno);
        }
        bool written = writeAll(fd, data) && ::fdatasync(fd) == 0;
        int error = errno;
        if (written && unnamed) {
            const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd);
            if (!withFreshName(temporary, [&self](const QByteArray &path) {
                    return ::linkat(AT_FDCWD, self.constData(), AT_FDCWD, path.constData(),
                                    AT_SYMLINK_FOLLOW) == 0;
                })) {
                ::close(fd);
                continue;
            }
        }
        if (::close(fd) != 0 && written) {
            written = false;
            error = errno;
        }
        if (written && ::rename(temporary.constData(), QFile::encodeName(target).constData()) != 0) {
            written = false;
            error = errno;
        }
        if (!written) {
            if (!temporary.isEmpty())
                ::unlink(temporary.constData());
            return systemError(error);
        }
        // The rename is the folder's change: until the folder is synced, a power cut can undo it.
        const int folderFd =
            ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (folderFd < 0)
            return systemError(errno);
        const bool synced = ::fsync(folderFd) == 0;
        error = errno;
        ::close(folderFd);
        if (!synced)
            return systemError(error);
        return std::nullopt;
    }
    return systemError(EIO); // not reached: the named way either succeeds or fails above
}

// Links followed at most, as the kernel does before it gives up (ELOOP).
constexpr int maxLinks = 40;

} // namespace

std::optional<QString> AtomicFileWriter::target(QString *failure) const
{
    // Followed as the kernel follows it: each link's text is read against the real path of the
    // folder the link is in, so that "../x" beside a linked folder leaves the folder it links to,
    // not the one its name is in. Only the file's own name is read here; folders go to realpath().
    QByteArray current = QFile::encodeName(
        QDir::isAbsolutePath(m_path) ? m_path : QDir::currentPath() + QLatin1Char('/') + m_path);
    for (int i = 0; i <= maxLinks; ++i) {
        const qsizetype slash = current.lastIndexOf('/');
        const QByteArray folder = slash > 0 ? current.left(slash) : QByteArray("/");
        char real[PATH_MAX];
        if (!::realpath(folder.constData(), real))
            break;
        const QByteArray inFolder = QByteArray(real) + (real[1] ? "/" : "") + current.mid(slash + 1);
        char link[PATH_MAX];
        const ssize_t size = ::readlink(inFolder.constData(), link, sizeof link);
        if (size < 0) {
            // Not a link (EINVAL) or not there (ENOENT): the end of the chain, a dangling one too.
            if (errno == EINVAL || errno == ENOENT)
                return QFile::decodeName(inFolder);
            break;
        }
        const QByteArray next(link, size);
        current = next.startsWith('/') ? next : QByteArray(real) + (real[1] ? "/" : "") + next;
        errno = ELOOP;
    }
    if (failure)
        *failure = systemError(errno);
    return std::nullopt;
}

std::optional<QString> AtomicFileWriter::write(const QByteArray &data) const
{
    QString failure;
    const std::optional<QString> path = target(&failure);
    if (!path)
        return failure;
    if (const QFileInfo existing(*path); existing.exists() && !existing.isWritable())
        return QStringLiteral("the file is not writable");
    return replaceFile(*path, data);
}

QStringList AtomicFileWriter::removeUnfinished(std::chrono::seconds minAge) const
{
    QStringList removed;
    const std::optional<QString> path = target();
    if (!path)
        return removed;
    const QFileInfo replaced(*path);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QFileInfoList found =
        replaced.absoluteDir().entryInfoList(QDir::Files | QDir::Hidden | QDir::NoSymLinks | QDir::System);
    for (const QFileInfo &file : found) {
        const QString name = file.fileName();
        if (!isUnfinishedName(name, replaced.fileName()) || file.ownerId() != ::getuid() ||
            file.lastModified().toUTC().secsTo(now) < minAge.count())
            continue;
        if (QFile::remove(file.absoluteFilePath()))
            removed << name;
    }
    return removed;
}
