#include "LogLines.h"

#include "LogEscape.h"
#include "check/StreamCheck.h"

#include <algorithm>
#include <cstring>

#include <utility>

std::string FileLineHead(size_t index, size_t count, const std::string& path)
{
    std::string line = "[";
    line += std::to_string(index);
    line += '/';
    line += std::to_string(count);
    line += "]\t";
    AppendShownPath(line, path);
    line += "...";
    return line;
}

std::string SummaryLine(size_t files, const std::vector<size_t>& failed)
{
    std::string line = std::to_string(files);
    line += " files, ";
    line += std::to_string(failed.size());
    line += " errors";
    if (!failed.empty()) {
        line += " [";
        for (size_t i = 0; i < failed.size(); ++i) {
            if (i != 0)
                line += ',';
            line += std::to_string(failed[i]);
        }
        line += ']';
    }
    return line;
}

std::string OpenErrorText(int openError)
{
    if (openError == CStreamCheck::kNotRegularFile)
        return "not a regular file";
    return std::strerror(openError);
}

void RunLog::NewLine()
{
    if (m_begun)
        m_new += '\n';
    m_begun = true;
}

void RunLog::BeginFile(size_t index, size_t count, const std::string& path)
{
    NewLine();
    m_new += FileLineHead(index, count, path);
}

void RunLog::Note(const std::string& line)
{
    NewLine();
    m_new += line;
}

void RunLog::EndFile(const std::string& verdict, int openError)
{
    m_new += verdict;
    if (openError != 0 && !verdict.empty()) {
        m_new += " (";
        m_new += OpenErrorText(openError);
        m_new += ')';
    }
}

void RunLog::EndRun(size_t filesStarted, const std::vector<size_t>& failed, size_t judged, size_t queued)
{
    NewLine();
    m_new += SummaryLine(filesStarted, failed);
    if (judged < queued) {
        NewLine();
        m_new += "cancelled: " + std::to_string(queued - std::min(filesStarted, queued)) + " of "
            + std::to_string(queued) + " files not checked";
    }
}

std::string RunLog::TakeNew()
{
    return std::exchange(m_new, {});
}
