// The way into the factory uninstall from the Advanced sheet.
import { Button, Card, CardContent, CardDescription, CardHeader, CardTitle } from '../../components/ui';

export function FactoryUninstallCard({ onOpen }: { onOpen: () => void }) {
  return (
    <Card className="vantor-card-danger" aria-labelledby="factory-uninstall-title">
      <CardHeader>
        <CardTitle id="factory-uninstall-title">Factory uninstall</CardTitle>
        <CardDescription>Return this Mac to the state it was in before Vantor Host was installed.</CardDescription>
      </CardHeader>
      <CardContent className="vantor-stack">
        <p>
          Safely backs up a workspace data home kept here and pauses the Agents before removing every Agent computer, runtime, service, setting,
          credential, the engine, and this app.
        </p>
        <div>
          <Button variant="danger" onClick={onOpen}>
            Uninstall…
          </Button>
        </div>
      </CardContent>
    </Card>
  );
}
