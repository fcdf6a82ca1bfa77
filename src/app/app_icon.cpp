#include "app/app_icon.h"

#include <QDirIterator>

namespace kpa::app {

QIcon application_icon() {
    // The build renders one PNG per size from the SVG under :/icons/<size>/apps/.
    QIcon icon;
    QDirIterator sizes(QStringLiteral(":/icons"), {QStringLiteral("*.png")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (sizes.hasNext()) {
        icon.addFile(sizes.next());
    }
    return icon;
}

}  // namespace kpa::app
