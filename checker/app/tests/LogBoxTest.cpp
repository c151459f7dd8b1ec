#include "AppTestSupport.h"
class LogBoxTest : public QObject { Q_OBJECT };
QTEST_MAIN(LogBoxTest)
#include "LogBoxTest.moc"
