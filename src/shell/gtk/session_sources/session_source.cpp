#include "shell/gtk/session_sources/session_source.hpp"

#include <utility>

namespace merrowtalk::shell::gtk {

// Three outcomes from one optional: true is on, false is off and empty is unreadable. The reason
// is left blank, so callers with something to explain use `unreadable` instead.
SourceReading reading_of(std::optional<bool> value) {
    return SourceReading{
        value ? (*value ? SourceState::on : SourceState::off) : SourceState::unreadable, ""};
}

SourceReading absent(std::string why) {
    return SourceReading{SourceState::absent, std::move(why)};
}

SourceReading unreadable(std::string why) {
    return SourceReading{SourceState::unreadable, std::move(why)};
}

namespace {

class AbsentSource final : public SessionSource {
public:
    AbsentSource(SessionSink& sink, std::vector<Absence> absences)
        : sink_(sink), absences_(std::move(absences)) {}

    void first_readings() override {
        for (const Absence& absence : absences_) {
            sink_.set(absence.source, absence.part, absent(absence.why));
        }
    }
    bool reachable() const override { return false; }

private:
    SessionSink& sink_;
    std::vector<Absence> absences_;
};

} // namespace

std::unique_ptr<SessionSource> absent_source(SessionSink& sink, std::vector<Absence> absences) {
    return std::make_unique<AbsentSource>(sink, std::move(absences));
}

} // namespace merrowtalk::shell::gtk
