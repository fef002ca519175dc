/*
 * Builds one tool window with a chain list, an effect menu, a Remove button and an editor area,
 * and leaves their cooperation to a QVGraphController. The graph is not stored here: both graph
 * accessors go straight to the controller.
 */
#include "QVAudioGraphInspector.h"

#include "OVLAUEffectsPopUpButton.h"
#include "OVLChildWindowView.h"
#include "QVGraphController.h"

#include "FourCC.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

QVAudioGraphInspector &QVAudioGraphInspector::sharedInspector()
{
    // Held by pointer so that no destructor runs at exit, when the QApplication that widgets
    // depend on may already be gone.
    static QVAudioGraphInspector *inspector = new QVAudioGraphInspector;
    return *inspector;
}

QVAudioGraphInspector::QVAudioGraphInspector()
{
    mWindow = new QWidget(nullptr, Qt::Tool);
    mWindow->setWindowTitle(QObject::tr("Effects"));
    mWindow->resize(480, 420);
    auto *v = new QVBoxLayout(mWindow);
    auto *graphView = new OVLAudioGraphView(mWindow);
    auto *auView = new OVLChildWindowView(mWindow);
    auto *popUp = new OVLAUEffectsPopUpButton(mWindow);
    auto *remove = new QPushButton(QObject::tr("Remove"), mWindow);
    auto *row = new QHBoxLayout;
    row->addWidget(popUp);
    row->addWidget(remove);
    row->addStretch(1);
    v->addWidget(graphView, 1);
    v->addLayout(row);
    v->addWidget(auView, 2);
    // The window is the controller's parent and deletes it together with the widgets.
    mController = new QVGraphController(mWindow);
    // The controller passes the area on to the list whichever of the two is set first.
    mController->setAUView(auView);
    mController->setGraphView(graphView);
    mController->setEffectsPopUp(popUp);
    popUp->setAudioUnitTypes({plat::fourcc("aufx"), plat::fourcc("aumf")});
    QObject::connect(remove, &QPushButton::clicked, graphView, &OVLAudioGraphView::removeSelectedNode);
}

void QVAudioGraphInspector::showWindow(const void *)
{
    mWindow->show();
    mWindow->raise();
}

std::shared_ptr<OVLAudioGraph> QVAudioGraphInspector::audioGraph() const
{
    return mController->audioGraph();
}

void QVAudioGraphInspector::setAudioGraph(std::shared_ptr<OVLAudioGraph> graph)
{
    mController->setAudioGraph(std::move(graph));
}
