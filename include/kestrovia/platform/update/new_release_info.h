// A release of the system as its publisher describes it.
#pragma once

#include <QMetaType>
#include <boost/json/fwd.hpp>

#include <string>

namespace kestrovia
{
struct NewReleaseInfo
{
    std::string version;
    std::string release_url;
    std::string title;
    std::string description;

    friend bool operator==(const NewReleaseInfo&, const NewReleaseInfo&) = default;
};

// From an object with "version" and "release_url" (required texts), "title" and "description"
// (optional texts); other members are ignored. Throws the JSON library's error otherwise.
NewReleaseInfo tag_invoke(const boost::json::value_to_tag<NewReleaseInfo>&,
                          const boost::json::value& json);
} // namespace kestrovia

Q_DECLARE_METATYPE(kestrovia::NewReleaseInfo)
