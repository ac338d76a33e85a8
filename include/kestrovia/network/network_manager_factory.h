// Makes the network access manager of one download, with the shared disk cache when one is
// configured. A singleton, so that tests can stand in their own managers.
#pragma once

#include <kestrovia/utils/singleton.h>

#include <QNetworkAccessManager>
#include <QString>

#include <memory>

namespace kestrovia
{
class NetworkManagerFactory : public Singleton<NetworkManagerFactory>
{
public:
    explicit NetworkManagerFactory(const PrivatePass& pass) noexcept;

    // A manager without parent; with a non-empty cache_dir_path it owns a disk cache there.
    virtual std::unique_ptr<QNetworkAccessManager>
    make_network_manager(const QString& cache_dir_path) const;
};
} // namespace kestrovia
