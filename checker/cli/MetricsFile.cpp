#include "MetricsFile.h"

#include "run/LogEscape.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// A label value as the text format quotes it. The format is UTF-8: a name that
// is not keeps its bytes as \xHH, as the log shows them.
std::string LabelValue(const std::string& value)
{
    const std::string text = IsValidUtf8(value) ? value : EscapeForLogBox(value);
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '\\')
            quoted += "\\\\";
        else if (c == '"')
            quoted += "\\\"";
        else if (c == '\n')
            quoted += "\\n";
        else
            quoted += c;
    }
    return quoted + '"';
}

std::string Number(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

class Family {
public:
    Family(std::string& text, const std::string& labels)
        : m_text(text)
        , m_labels(labels)
    {
    }
    void Gauge(std::string_view name, std::string_view help, const std::string& value)
    {
        m_text.append("# HELP ").append(name).append(" ").append(help).append("\n");
        m_text.append("# TYPE ").append(name).append(" gauge\n");
        m_text.append(name).append(m_labels).append(" ").append(value).append("\n");
    }
    void Gauge(std::string_view name, std::string_view help, size_t value) { Gauge(name, help, std::to_string(value)); }

private:
    std::string& m_text;
    const std::string& m_labels;
};

} // namespace

std::string MetricsText(const RunFigures& figures)
{
    const std::string labels = "{machine=" + LabelValue(figures.machine) + ",root=" + LabelValue(figures.root) + "}";
    std::string text;
    Family family(text, labels);
    family.Gauge("vellark_files_checked", "Files checked by the last run.", figures.files);
    family.Gauge("vellark_files_failed", "Files that failed their check in the last run.", figures.failed);
    family.Gauge("vellark_files_due", "Files due for a check when the last run began.", figures.due);
    if (figures.record) {
        const RunFigures::Record& record = *figures.record;
        family.Gauge("vellark_files_changed", "Files whose bytes changed behind the file system's back.",
                     record.changed);
        family.Gauge("vellark_files_missing", "Recorded files found missing by the last run.", record.missing);
        family.Gauge("vellark_files_new", "Files recorded for the first time by the last run.", record.newFiles);
        if (record.oldestProof) {
            std::string age = "+Inf"; // a file that never passed has no proof at all
            if (*record.oldestProof != 0)
                age = Number(std::max(0.0, figures.endedAt - static_cast<double>(*record.oldestProof)));
            family.Gauge("vellark_oldest_proof_age_seconds", "Age of the oldest last pass among the recorded files.",
                         age);
        }
    }
    family.Gauge("vellark_run_start_timestamp_seconds", "When the last run began.", Number(figures.startedAt));
    family.Gauge("vellark_run_end_timestamp_seconds", "When the last run ended.", Number(figures.endedAt));
    family.Gauge("vellark_run_duration_seconds", "How long the last run took.", Number(figures.seconds));
    family.Gauge("vellark_run_stopped", "1 when the last run was stopped by a signal.", figures.stopped ? 1 : 0);
    family.Gauge("vellark_run_cut_short", "1 when --for ended the last run with files left.", figures.cutShort ? 1 : 0);
    return text;
}

int WriteMetricsFile(const std::string& path, const RunFigures& figures)
{
    const std::string text = MetricsText(figures);
    // Beside the file, so that the rename stays on one file system; the
    // random end keeps it out of a collector's *.prom.
    std::string temporary = path + ".XXXXXX";
    const int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return errno;
    int error = 0;
    // The collector runs as a user of its own: the file is for everyone to read.
    if (fchmod(fd, 0644) != 0)
        error = errno;
    for (size_t done = 0; error == 0 && done < text.size();) {
        const ssize_t wrote = write(fd, text.data() + done, text.size() - done);
        if (wrote < 0 && errno != EINTR)
            error = errno;
        else if (wrote > 0)
            done += static_cast<size_t>(wrote);
    }
    if (error == 0 && fsync(fd) != 0)
        error = errno;
    if (close(fd) != 0 && error == 0 && errno != EINTR)
        error = errno;
    if (error == 0 && rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0)
        unlink(temporary.c_str());
    return error;
}
