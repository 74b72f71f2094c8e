// The log rate of the scripts: the lines written while an instance's script
// runs (its own and the host's on its behalf) are charged to the instance's
// byte rate by the log's line filter (dnksc_logFilter); lines beyond it are
// dropped and counted.
//
// Invariants: every dropped line is counted in a line written within
// DNKSC_LOG_REPORT_INTERVAL (from a line, the count hook or the frame loop),
// and a line that passes after dropped ones pays for their count too, so the
// two together keep to the rate; the host's own report lines are exempt.
// Keeping the list of instances with dropped lines allocates nothing.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/log.h"
#include "platform/osal.h"
#include "script/script.h"
#include "script/script_internal.h"

using namespace dnk::script_internal;

namespace dnk::script_internal {
thread_local bool t_logUnlimited = false;
}  // namespace dnk::script_internal

namespace {

// The instances with dropped lines not yet counted (main thread): exactly
// those whose count is not 0, linked through their limits, so that keeping
// the list allocates nothing.
ScriptInstance* g_droppingInstances = nullptr;

void unlistDropping(ScriptInstance* instance) {
    for (ScriptInstance** link = &g_droppingInstances; *link; link = &(*link)->logLimit.nextDropping) {
        if (*link != instance) continue;
        *link = instance->logLimit.nextDropping;
        instance->logLimit.nextDropping = nullptr;
        return;
    }
}

bool chargeLine(ScriptInstance* instance, size_t length) {
    ScriptLogLimit& limit = instance->logLimit;
    const double now = osal_getTime();
    limit.bytes = std::min(double(DNKSC_LOG_BURST), limit.bytes + (now - limit.refilled) * DNKSC_LOG_RATE);
    limit.refilled = now;
    const double cost = double(std::max<size_t>(length, DNKSC_LOG_LINE_COST));
    if (limit.bytes < cost) {
        if (limit.dropped++ == 0) {
            limit.nextDropping = g_droppingInstances;
            g_droppingInstances = instance;
        }
        return false;
    }
    limit.bytes -= cost;
    return true;
}

// The line that counts the dropped ones; its length is what it costs.
int droppedLinesText(const ScriptInstance* instance, char* text, size_t size) {
    return std::snprintf(text, size, "Script (%s): %u log lines dropped - more than %u bytes a second\n",
                         instance->name, instance->logLimit.dropped, DNKSC_LOG_RATE);
}

}  // namespace

namespace dnk::script_internal {

void reportDroppedLines(ScriptInstance* instance) {
    ScriptLogLimit& limit = instance->logLimit;
    if (limit.dropped == 0) return;
    char text[256];
    droppedLinesText(instance, text, sizeof(text));
    limit.dropped = 0;
    limit.reported = osal_getTime();
    unlistDropping(instance);
    UnlimitedLines unlimited;
    log_printf('2', "%s", text);
}

// Counts the dropped lines when the last count is old enough: counts come at
// most once an interval, and no dropped line waits longer for its count.
void reportDroppedLinesWhenDue(ScriptInstance* instance) {
    ScriptLogLimit& limit = instance->logLimit;
    if (limit.dropped != 0 && osal_getTime() - limit.reported >= DNKSC_LOG_REPORT_INTERVAL)
        reportDroppedLines(instance);
}

}  // namespace dnk::script_internal

bool dnksc_logFilter(u8, const char* text) {
    ScriptInstance* instance = t_running;
    if (!instance || t_logUnlimited) return true;
    // A line that passes after dropped ones pays for the line counting them
    // too, so that the two together keep to the rate.
    char report[256];
    const int reportLength = instance->logLimit.dropped ? droppedLinesText(instance, report, sizeof(report)) : 0;
    if (!chargeLine(instance, std::strlen(text) + size_t(std::max(reportLength, 0)))) {
        reportDroppedLinesWhenDue(instance);
        return false;
    }
    reportDroppedLines(instance);
    return true;
}

void dnksc_reportDroppedLines() {
    // The next one is read first: a report takes its instance out of the list.
    for (ScriptInstance* instance = g_droppingInstances; instance;) {
        ScriptInstance* next = instance->logLimit.nextDropping;
        reportDroppedLinesWhenDue(instance);
        instance = next;
    }
}
