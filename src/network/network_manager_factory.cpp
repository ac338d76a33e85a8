#include <kestrovia/network/network_manager_factory.h>

#include <QNetworkDiskCache>

namespace kestrovia
{
NetworkManagerFactory::NetworkManagerFactory(const PrivatePass& pass) noexcept : Singleton{pass} {}

std::unique_ptr<QNetworkAccessManager>
NetworkManagerFactory::make_network_manager(const QString& cache_dir_path) const
{
    auto manager = std::make_unique<QNetworkAccessManager>();
    if (cache_dir_path.isEmpty())
        return manager;

    // The manager takes ownership of the cache. No maximum is set: the library's default holds.
    auto* cache = new QNetworkDiskCache;
    cache->setCacheDirectory(cache_dir_path);
    manager->setCache(cache);
    return manager;
}
} // namespace kestrovia
