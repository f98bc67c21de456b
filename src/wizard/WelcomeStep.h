#pragma once
// Step 0 of the setup wizard: the product introduction with "Get Started".

#include <QWidget>

#include <functional>

class WelcomeStep : public QWidget
{
    Q_OBJECT
public:
    explicit WelcomeStep(std::function<void()> onNext, QWidget *parent = nullptr);

private:
    std::function<void()> m_onNext;
};
